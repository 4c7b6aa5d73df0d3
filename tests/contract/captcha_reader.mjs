// Reads a challenge picture the way a client team's automated UI test does: the PNG is
// flattened on white, scaled up and handed to tesseract, digits only. Also tells how a
// picture's form differs from one the server sent.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';

const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The chunks of a PNG file, in order.
function chunks(png) {
  if (!png.subarray(0, 8).equals(signature)) throw new Error('not a PNG file');
  const out = [];
  for (let at = 8; at + 12 <= png.length;) {
    const length = png.readUInt32BE(at);
    out.push({
      type: png.toString('latin1', at + 4, at + 8),
      data: png.subarray(at + 8, at + 8 + length),
      crc: png.readUInt32BE(at + 8 + length),
    });
    at += 12 + length;
  }
  return out;
}

// The CRC-32 of PNG chunks (ISO 3309, as zlib computes it).
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// How `picture` differs from `reference`, a picture the server has just sent: its
// length, its chunks in order, and every chunk but the pixel data (IDAT) byte for byte:
// the header (size, bit depth, colour type) and the palette. Pixels vary from picture
// to picture; they must only decode, with every CRC right. An empty list when none.
export function pictureDifferences(picture, reference) {
  const problems = [];
  let mine, theirs;
  try {
    mine = chunks(picture);
    theirs = chunks(reference);
  } catch (e) {
    return [e.message];
  }
  if (picture.length !== reference.length) problems.push(`${picture.length} bytes, the server's ${reference.length}`);
  const types = (list) => list.map((c) => c.type).join(' ');
  if (types(mine) !== types(theirs)) problems.push(`chunks ${types(mine)}, the server's ${types(theirs)}`);
  for (const c of mine) {
    if (crc32(Buffer.concat([Buffer.from(c.type, 'latin1'), c.data])) !== c.crc) problems.push(`${c.type}: wrong CRC`);
    if (c.type === 'IDAT') continue;
    const same = theirs.find((t) => t.type === c.type);
    if (same && !same.data.equals(c.data)) {
      problems.push(`${c.type} ${c.data.toString('hex')}, the server's ${same.data.toString('hex')}`);
    }
  }
  if (problems.length === 0) {
    try {
      decodePNG(picture);
    } catch (e) {
      problems.push(`its pixels do not decode: ${e.message}`);
    }
  }
  return problems;
}

// Width and height from the header chunk.
export function pngSize(png) {
  const header = chunks(png).find((c) => c.type === 'IHDR');
  if (!header) throw new Error('PNG without a header');
  return { width: header.data.readUInt32BE(0), height: header.data.readUInt32BE(4) };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes a non-interlaced PNG of 8-bit or palette samples into RGBA rows.
export function decodePNG(png) {
  const all = chunks(png);
  const h = all.find((c) => c.type === 'IHDR').data;
  const width = h.readUInt32BE(0), height = h.readUInt32BE(4);
  const depth = h[8], colorType = h[9], interlace = h[12];
  if (interlace !== 0) throw new Error('interlaced PNG');
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colorType];
  if (!channels || (colorType !== 3 && depth !== 8)) throw new Error(`PNG colour type ${colorType}/${depth}`);
  const palette = all.find((c) => c.type === 'PLTE')?.data ?? Buffer.alloc(0);
  const alphas = all.find((c) => c.type === 'tRNS')?.data ?? Buffer.alloc(0);
  const raw = inflateSync(Buffer.concat(all.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const bitsPerPixel = depth * channels;
  const stride = Math.ceil((width * bitsPerPixel) / 8);
  const step = Math.max(1, bitsPerPixel >> 3);
  const rgba = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const left = i >= step ? line[i - step] : 0, up = previous[i], corner = i >= step ? previous[i - step] : 0;
      const add = [0, left, up, (left + up) >> 1, paeth(left, up, corner)][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; ++x) {
      const o = (y * width + x) * 4;
      if (colorType === 3) {
        const bit = x * depth;
        const index = (line[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
        palette.copy(rgba, o, index * 3, index * 3 + 3);
        rgba[o + 3] = index < alphas.length ? alphas[index] : 255;
      } else {
        const s = line.subarray(x * channels, (x + 1) * channels);
        const [r, g, b] = channels >= 3 ? [s[0], s[1], s[2]] : [s[0], s[0], s[0]];
        rgba.set([r, g, b, channels === 2 || channels === 4 ? s[channels - 1] : 255], o);
      }
    }
    previous = line;
  }
  return { width, height, rgba };
}

// The picture flattened on white and scaled `scale` times, as a binary PGM file.
function flattenedPGM({ width, height, rgba }, scale) {
  const header = Buffer.from(`P5 ${width * scale} ${height * scale} 255\n`);
  const pixels = Buffer.alloc(width * scale * height * scale);
  for (let y = 0; y < height * scale; ++y) {
    for (let x = 0; x < width * scale; ++x) {
      const o = (Math.floor(y / scale) * width + Math.floor(x / scale)) * 4;
      const a = rgba[o + 3] / 255;
      const gray = 0.299 * rgba[o] + 0.587 * rgba[o + 1] + 0.114 * rgba[o + 2];
      pixels[y * width * scale + x] = Math.round(gray * a + 255 * (1 - a));
    }
  }
  return Buffer.concat([header, pixels]);
}

// Whether tesseract can be run here.
export function haveReader() {
  return spawnSync('tesseract', ['--version'], { stdio: 'ignore' }).status === 0;
}

// The digits tesseract reads in the picture; may be wrong, as a person may be.
export function readDigits(png) {
  const dir = mkdtempSync(join(tmpdir(), 'captcha-'));
  try {
    const file = join(dir, 'picture.pgm');
    writeFileSync(file, flattenedPGM(decodePNG(png), 3));
    const run = spawnSync('tesseract', [file, 'stdout', '--psm', '7', '-c', 'tessedit_char_whitelist=0123456789'], {
      encoding: 'utf8',
    });
    return (run.stdout ?? '').replace(/\s/g, '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
