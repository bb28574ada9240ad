// What the first-run introduction shows after an import: the number added,
// the number already there, and the refusals the program named, as the
// servers screen does, with their number.

import { describe, expect, it } from "vitest";
import { I18N, fill } from "../src/lib/i18n.js";
import { importOutcome } from "../src/lib/onboarding.js";

describe("importOutcome", () => {
  const t = I18N.ru;

  it("names the one refused line of five, with the four added, and does not move on by itself", () => {
    const reply = { added: 4, skipped: 0, errors: ["строка 3 (vless): нет адреса сервера"] };
    const o = importOutcome(reply, t);
    expect(o).toMatchObject({ added: 4, skipped: 0, refusedCount: "1", error: "", advance: false, reload: true });
    expect(o.refusals).toEqual(["строка 3 (vless): нет адреса сервера"]);
    expect(fill(t.ob_refused, { n: o.refusedCount })).toBe("Не добавлено: 1");
  });

  it("moves on after an import with nothing refused, and counts the duplicates", () => {
    expect(importOutcome({ added: 3, skipped: 2, errors: [] }, t)).toMatchObject({
      added: 3, skipped: 2, refusals: [], error: "", advance: true, reload: true,
    });
  });

  it("names every refusal when nothing was added, not a bare failure", () => {
    const errors = ["строка 1: схема ftp не поддерживается", "строка 2 (vmess): неверный JSON"];
    const o = importOutcome({ added: 0, skipped: 0, errors }, t);
    expect(o).toMatchObject({ added: 0, refusals: errors, refusedCount: "2", error: "", advance: false, reload: false });
  });

  it("says so when every link was there already", () => {
    expect(importOutcome({ added: 0, skipped: 2, errors: [] }, I18N.en)).toMatchObject({
      error: I18N.en.ob_all_known, advance: false, reload: false,
    });
  });

  it("says that no link was recognised when the program names nothing", () => {
    expect(importOutcome({ added: 0, skipped: 0, errors: [] }, t).error).toBe(t.ob_imp_err);
  });

  it("tells a list the program cut at 20 messages", () => {
    const errors = Array.from({ length: 20 }, (_, i) => `строка ${i + 1}: схема x не поддерживается`);
    expect(importOutcome({ added: 1, skipped: 0, errors }, t).refusedCount).toBe("20+");
  });

  it("treats no answer as no answer, and reads the list again (the import may have happened)", () => {
    expect(importOutcome({ ok: false, transport_error: true, msg: "…" }, t)).toMatchObject({
      added: 0, error: t.state_verifying, reload: true, advance: false,
    });
  });
});
