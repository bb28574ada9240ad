// Writes the C++ table of the built page: every file under DIR as a byte
// string with its path, for the page assets library, and, for each file that
// it makes smaller by a tenth or more, the same bytes Brotli-compressed at its
// best setting (quality 11): compressed once here, the program serves them
// as they are (src/app/local_server.cpp).
//
//   node scripts/embed.mjs DIR OUT.cpp

import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, brotliDecompressSync, constants } from "node:zlib";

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
// The Brotli form of `bytes`, or null when it saves less than a tenth.
function brotli(bytes) {
  const compressed = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (compressed.length > bytes.length * 0.9) return null;
  if (!brotliDecompressSync(compressed).equals(bytes)) throw new Error("brotli round trip failed");
  return compressed;
}

const files = filesUnder(dir)
  .map((path) => ({ path, name: relative(dir, path).split(sep).join("/") }))
  .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
  .map((file) => {
    const bytes = readFileSync(file.path);
    return { ...file, bytes, brotli: brotli(bytes) };
  });

let cpp = "// Generated from the built page by frontend/scripts/embed.mjs. Do not edit.\n\n";
cpp += '#include "page_assets/page_assets.h"\n\nnamespace velmora::page_assets::detail {\nnamespace {\n\n';
files.forEach((file, i) => {
  cpp += `// ${file.name}\nconstexpr char kFile${i}[] =\n    ${literal(file.bytes)};\n\n`;
  if (file.brotli) {
    cpp += `// ${file.name}, Brotli\nconstexpr char kBrotli${i}[] =\n    ${literal(file.brotli)};\n\n`;
  }
});
cpp += "}  // namespace\n\n// Sorted by path, so that lookups can search it in halves.\nconst File kFiles[] = {\n";
files.forEach((file, i) => {
  const compressed = file.brotli ? `{kBrotli${i}, sizeof(kBrotli${i}) - 1}` : "{}";
  cpp += `    {${JSON.stringify(file.name)}, {kFile${i}, sizeof(kFile${i}) - 1}, ${compressed}},\n`;
});
cpp += `};\nconst std::size_t kFileCount = ${files.length};\n\n}  // namespace velmora::page_assets::detail\n`;
writeFileSync(out, cpp);
