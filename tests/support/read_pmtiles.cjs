// Reads a PMTiles archive with the reader the format's authors publish on the npm registry,
// so that the tests check the program's archives with code nobody here wrote:
//   node read_pmtiles.cjs NPM_PREFIX FILE [z/x/y ...]
// One line each: "header NAME VALUE" for the header's fields, "metadata JSON", then for each
// tile asked "tile z/x/y HEX" (its bytes, or "-" where the archive has none) and
// "id z/x/y ID" (the reader's tile id of it).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { createRequire } = require("node:module");

const [prefix, file, ...tiles] = process.argv.slice(2);
const { PMTiles, zxyToTileId } = createRequire(path.join(prefix, "package.json"))("pmtiles");

// The reader's source of byte ranges, from a local file.
class FileRanges {
  constructor(name) {
    this.name = name;
    this.fd = fs.openSync(name, "r");
  }
  getKey() {
    return this.name;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const n = fs.readSync(this.fd, buffer, 0, length, offset);
    return { data: buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + n) };
  }
}

(async () => {
  const archive = new PMTiles(new FileRanges(file));
  const header = await archive.getHeader();
  const lines = [];
  for (const [name, value] of Object.entries(header))
    lines.push(`header ${name} ${value}`);
  lines.push(`metadata ${JSON.stringify(await archive.getMetadata())}`);
  for (const t of tiles) {
    const [z, x, y] = t.split("/").map(Number);
    const tile = await archive.getZxy(z, x, y);
    lines.push(`tile ${t} ${tile ? Buffer.from(tile.data).toString("hex") : "-"}`);
    lines.push(`id ${t} ${zxyToTileId(z, x, y)}`);
  }
  process.stdout.write(lines.join("\n") + "\n");
})().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
