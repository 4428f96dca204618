// Reads and writes the stored-secret format with Node's own crypto, as an
// independent peer for the C++ implementation:
//   Base64(nonce[12] || AES-256-GCM ciphertext || tag[16]), no associated data.
//
// Usage:
//   node interop.mjs encrypt <key-hex> <plaintext>   prints the stored text
//   node interop.mjs decrypt <key-hex> <stored>      prints the plaintext bytes
//   node interop.mjs derive <secret>                 prints the derived key in hex
// Output carries no trailing newline. Exit status 1 with a message on stderr
// on any failure.
import { createCipheriv, createDecipheriv, createHash, randomBytes } from 'node:crypto';

const KEY_LABEL = 'tessil-marvoquent-zib:';

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

function parseKey(hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex ?? '')) fail('key must be 64 hexadecimal digits');
  return Buffer.from(hex, 'hex');
}

const [command, ...args] = process.argv.slice(2);
switch (command) {
  case 'encrypt': {
    if (args.length !== 2) fail('usage: encrypt <key-hex> <plaintext>');
    const key = parseKey(args[0]);
    const nonce = randomBytes(12);
    const cipher = createCipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    const body = Buffer.concat([cipher.update(Buffer.from(args[1], 'utf8')), cipher.final()]);
    process.stdout.write(Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64'));
    break;
  }
  case 'decrypt': {
    if (args.length !== 2) fail('usage: decrypt <key-hex> <stored>');
    const key = parseKey(args[0]);
    const sealed = Buffer.from(args[1], 'base64');
    if (sealed.length < 28) fail('stored text too short');
    const nonce = sealed.subarray(0, 12);
    const tag = sealed.subarray(sealed.length - 16);
    const decipher = createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    decipher.setAuthTag(tag);
    try {
      const plain = Buffer.concat([
        decipher.update(sealed.subarray(12, sealed.length - 16)),
        decipher.final(),
      ]);
      process.stdout.write(plain);
    } catch (e) {
      fail(`decryption failed: ${e.message}`);
    }
    break;
  }
  case 'derive': {
    if (args.length !== 1) fail('usage: derive <secret>');
    const digest = createHash('sha256');
    digest.update(Buffer.from(KEY_LABEL, 'ascii'));
    digest.update(Buffer.from(args[0], 'utf8'));
    process.stdout.write(digest.digest('hex'));
    break;
  }
  default:
    fail('usage: interop.mjs encrypt|decrypt|derive ...');
}
