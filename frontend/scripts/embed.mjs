// Writes the C++ table of the built page: every file under DIR as a byte
// string with its path, for the page assets library.
//
//   node scripts/embed.mjs DIR OUT.cpp

import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative, sep } from "node:path";

function filesUnder(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}

// A C++ string literal of `bytes`, in lines of about 100 characters. Octal
// escapes always take three digits, so a digit after one is never read as
// part of it.
function literal(bytes) {
  const lines = [];
  let line = "";
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) {
      line += String.fromCharCode(b);
    } else {
      line += "\\" + b.toString(8).padStart(3, "0");
    }
    if (line.length >= 100) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line !== "" || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

const [dir, out] = process.argv.slice(2);
if (!dir || !out) {
  console.error("usage: node scripts/embed.mjs DIR OUT.cpp");
  process.exit(2);
}
const files = filesUnder(dir)
  .map((path) => ({ path, name: relative(dir, path).split(sep).join("/") }))
  .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));

let cpp = "// Generated from the built page by frontend/scripts/embed.mjs. Do not edit.\n\n";
cpp += '#include "page_assets/page_assets.h"\n\nnamespace velmora::page_assets::detail {\nnamespace {\n\n';
files.forEach((file, i) => {
  cpp += `// ${file.name}\nconstexpr char kFile${i}[] =\n    ${literal(readFileSync(file.path))};\n\n`;
});
cpp += "}  // namespace\n\n// Sorted by path, so that lookups can search it in halves.\nconst File kFiles[] = {\n";
files.forEach((file, i) => {
  cpp += `    {${JSON.stringify(file.name)}, {kFile${i}, sizeof(kFile${i}) - 1}},\n`;
});
cpp += `};\nconst std::size_t kFileCount = ${files.length};\n\n}  // namespace velmora::page_assets::detail\n`;
writeFileSync(out, cpp);
