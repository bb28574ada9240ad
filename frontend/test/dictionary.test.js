import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { I18N, fill } from "../src/lib/i18n.js";

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.(js|jsx)$/.test(entry.name) ? [path] : [];
  });
}

const placeholders = (text) => [...text.matchAll(/\{([a-z_]+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  it("hold the same keys in both languages, each with a text", () => {
    expect(Object.keys(I18N.en)).toEqual(Object.keys(I18N.ru));
    for (const lang of ["ru", "en"]) {
      for (const [key, text] of Object.entries(I18N[lang])) {
        expect(typeof text === "string" && text.trim() !== "", `${lang}.${key}`).toBe(true);
      }
    }
  });

  it("give each key the same placeholders in both languages", () => {
    for (const key of Object.keys(I18N.ru)) {
      expect(placeholders(I18N.en[key]), key).toEqual(placeholders(I18N.ru[key]));
    }
  });

  it("have every key the sources read as t.key or t[\"key\"]", () => {
    const used = new Set();
    for (const file of sources(join(import.meta.dirname, "..", "src"))) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/\bt\.([A-Za-z_][A-Za-z0-9_]*)/g)) used.add(m[1]);
      for (const m of text.matchAll(/\bt\[\s*"([^"]+)"\s*\]/g)) used.add(m[1]);
      // Keys named in tables and read as t[row.key].
      for (const m of text.matchAll(/\b(?:label|name|tip):\s*"([a-z_0-9]+)"/g)) used.add(m[1]);
    }
    expect(used.size).toBeGreaterThan(40);
    const missing = [...used].filter((key) => !(key in I18N.ru) || !(key in I18N.en));
    expect(missing).toEqual([]);
  });

  it("keep the fixed texts as given", () => {
    expect(I18N.ru.state_busy).toBe("Другое изменение сети ещё применяется. Дождитесь завершения.");
    expect(I18N.en.state_verifying).toBe("The operation is still completing. Checking the actual state…");
    expect(I18N.ru.home_safe).toBe("Velmora подключён");
    expect(fill(I18N.ru.fail_minutes, { n: 5 })).toBe("5 мин.");
    expect(fill(I18N.en.show_all, { n: 12 })).toBe("Show all (12)");
    expect(I18N.en.fail_advanced).not.toBe(I18N.ru.fail_advanced);
  });
});

describe("fill", () => {
  it("replaces known placeholders and leaves the others", () => {
    expect(fill("{n} of {total}: {n}", { n: 3 })).toBe("3 of {total}: 3");
    expect(fill("{ip}", { ip: "<b>" })).toBe("<b>");
  });
});
