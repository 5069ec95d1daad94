// An independent reader of the backup envelope, written against the format
// alone with node:crypto: node backup_envelope_reader.mjs INPUT OUTPUT
// (passphrase in KORVANE_BACKUP_PASS). Exits 1 with a message on any fault.
import { createDecipheriv, pbkdf2Sync } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

const [input, output] = process.argv.slice(2);
const pass = Buffer.from(process.env.KORVANE_BACKUP_PASS ?? "", "utf8");
const file = readFileSync(input);
const fail = (m) => {
  process.stderr.write(m + "\n");
  process.exit(1);
};

if (file.length < 36) fail("too short");
const header = file.subarray(0, 36);
if (header.subarray(0, 8).toString("latin1") !== "KORVSBK1") fail("bad magic");
const salt = header.subarray(8, 24);
const prefix = header.subarray(24, 32);
const chunk = header.readUInt32BE(32);
if (chunk < 1 || chunk > 67108864) fail("bad chunk size");
const key = pbkdf2Sync(pass, salt, 600000, 32, "sha256");

const parts = [];
let at = 36;
for (let i = 0; at < file.length; i++) {
  if (at + 4 > file.length) fail("partial length");
  const len = file.readUInt32BE(at);
  if (len > chunk) fail("frame too large");
  const body = at + 4;
  const end = body + len + 16;
  if (end > file.length) fail("incomplete frame");
  const last = end === file.length;
  if (!last && len !== chunk) fail("short non-final frame");
  const nonce = Buffer.alloc(12);
  prefix.copy(nonce, 0);
  nonce.writeUInt32BE(i, 8);
  const aad = Buffer.alloc(41);
  header.copy(aad, 0);
  aad.writeUInt32BE(i, 36);
  aad[40] = last ? 1 : 0;
  const d = createDecipheriv("aes-256-gcm", key, nonce);
  d.setAAD(aad);
  d.setAuthTag(file.subarray(body + len, end));
  try {
    parts.push(d.update(file.subarray(body, body + len)), d.final());
  } catch {
    fail("authentication failed");
  }
  at = end;
}
if (at === 36) fail("no frames");
writeFileSync(output, Buffer.concat(parts));
