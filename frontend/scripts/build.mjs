// Builds the page into dist/: index.html, style.css, app.compiled.js (one
// esbuild bundle of src/), the two React files in vendor/, and the flags of
// the country table with their checksum list.
//
//   node scripts/build.mjs [--out DIR] [--countries FILE] [--stamp FILE]

import { build } from "esbuild";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? resolve(process.argv[i + 1]) : fallback;
}

const out = option("--out", join(root, "dist"));
const countryTable = option("--countries", join(root, "..", "src", "config", "country_table.inc"));
const stamp = option("--stamp", null);

// The codes of the country table's rows: {"ad", "Андорра", "Andorra", ...}.
export function countryCodes(tableText) {
  const codes = [...tableText.matchAll(/^\s*\{"([a-z]{2})", "/gm)].map((m) => m[1]);
  return [...new Set(codes)].sort();
}

async function main() {
  const codes = countryCodes(readFileSync(countryTable, "utf8"));
  if (codes.length === 0) throw new Error(`no country codes found in ${countryTable}`);

  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "vendor"), { recursive: true });
  mkdirSync(join(out, "flags"), { recursive: true });

  await build({
    entryPoints: [join(root, "src", "main.jsx")],
    outfile: join(out, "app.compiled.js"),
    bundle: true,
    format: "iife",
    target: ["chrome110", "safari16"],
    jsx: "transform",
    jsxFactory: "React.createElement",
    jsxFragment: "React.Fragment",
    minify: true,
    legalComments: "none",
    charset: "utf8",
    logLevel: "warning",
    // A key written twice in a dictionary silently loses one of its texts.
    logOverride: { "duplicate-object-key": "error" },
  });

  copyFileSync(join(root, "public", "index.html"), join(out, "index.html"));
  copyFileSync(join(root, "src", "style.css"), join(out, "style.css"));
  copyFileSync(join(root, "node_modules", "react", "umd", "react.production.min.js"),
    join(out, "vendor", "react.production.min.js"));
  copyFileSync(join(root, "node_modules", "react-dom", "umd", "react-dom.production.min.js"),
    join(out, "vendor", "react-dom.production.min.js"));

  const flags = join(root, "node_modules", "svg-country-flags", "png100px");
  const manifest = [];
  for (const code of codes) {
    const bytes = readFileSync(join(flags, `${code}.png`));
    writeFileSync(join(out, "flags", `${code}.png`), bytes);
    manifest.push(`${createHash("sha256").update(bytes).digest("hex")}  ${code}.png\n`);
  }
  writeFileSync(join(out, "flags", "MANIFEST.sha256"), manifest.join(""));

  if (stamp) {
    mkdirSync(dirname(stamp), { recursive: true });
    writeFileSync(stamp, `${codes.length} flags\n`);
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(`page build: ${error.message}`);
    process.exit(1);
  });
}
