// How the page writes what it shows of an exchange: durations, sizes and bodies. Pure
// functions, so that they can be tested outside a browser.

// A body longer than this is shown as it came, not re-indented.
const maxPrettyChars = 256 << 10;
// Bytes of a body that is not UTF-8 shown as a hex dump.
export const maxHexBytes = 2048;

export function duration(us) {
  if (typeof us !== 'number') return '';
  if (us < 1000) return `${(us / 1000).toFixed(2)} ms`;
  if (us < 10_000) return `${(us / 1000).toFixed(1)} ms`;
  if (us < 1_000_000) return `${Math.round(us / 1000)} ms`;
  return `${(us / 1_000_000).toFixed(1)} s`;
}

export function bytes(n) {
  if (n < 1024) return `${n} byte${n === 1 ? '' : 's'}`;
  if (n < 1 << 20) return `${(n / 1024).toFixed(1)} KiB (${n} bytes)`;
  return `${(n / (1 << 20)).toFixed(1)} MiB (${n} bytes)`;
}

// Re-indents JSON text that is known to parse, token by token, so that what is shown is
// what was sent: no key reordered, no number rounded, no escape rewritten.
export function indentJSON(text) {
  let out = '';
  let depth = 0;
  let i = 0;
  const newline = () => '\n' + '  '.repeat(depth);
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (c === ' ' || c === '\t' || c === '\n' || c === '\r') {
      i++;
      continue;
    }
    if (c === '{' || c === '[') {
      // An empty object or array stays on its line.
      let j = i + 1;
      while (j < text.length && ' \t\n\r'.includes(text[j])) j++;
      if (text[j] === (c === '{' ? '}' : ']')) {
        out += c + text[j];
        i = j + 1;
        continue;
      }
      depth++;
      out += c + newline();
    } else if (c === '}' || c === ']') {
      depth--;
      out += newline() + c;
    } else if (c === ',') {
      out += ',' + newline();
    } else if (c === ':') {
      out += ': ';
    } else {
      out += c;
    }
    i++;
  }
  return out;
}

export function prettyBody(text) {
  if (text.length > maxPrettyChars || !/^\s*[[{]/.test(text)) return text;
  try {
    JSON.parse(text);
  } catch {
    return text;
  }
  return indentJSON(text);
}

export function hexDump(base64) {
  let raw;
  try {
    raw = atob(base64);
  } catch {
    return '';
  }
  const lines = [];
  const n = Math.min(raw.length, maxHexBytes);
  for (let at = 0; at < n; at += 16) {
    let hex = '';
    let chars = '';
    for (let k = at; k < Math.min(at + 16, n); k++) {
      const b = raw.charCodeAt(k);
      hex += b.toString(16).padStart(2, '0') + (k % 8 === 7 ? '  ' : ' ');
      chars += b >= 0x20 && b < 0x7f ? raw[k] : '.';
    }
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(50)}${chars}`);
  }
  return lines.join('\n');
}

export function keptBytes(body) {
  if (typeof body.text === 'string') return new TextEncoder().encode(body.text).length;
  const b64 = body.base64 ?? '';
  return Math.floor((b64.length * 3) / 4) - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
}

// A network condition's rate, in bytes of 1000 (as the conditioners give theirs).
export function rate(bytesPerSecond) {
  if (typeof bytesPerSecond !== 'number') return 'unthrottled';
  const [n, unit] =
    bytesPerSecond >= 1e6 ? [bytesPerSecond / 1e6, 'MB/s'] : bytesPerSecond >= 1e3 ? [bytesPerSecond / 1e3, 'kB/s'] : [bytesPerSecond, 'B/s'];
  return `${Number(n.toPrecision(3))} ${unit}`;
}

// A network condition's figures in a line: "30 kB/s down, 25 kB/s up, 840 ms".
export function networkFigures(c) {
  if (!c) return '';
  const jitter = c.jitter_ms ? ` ± ${c.jitter_ms} ms` : '';
  const resets = c.reset_share ? `, ${Number((c.reset_share * 100).toPrecision(3))}% reset` : '';
  return `${rate(c.down)} down, ${rate(c.up)} up, ${c.latency_ms} ms${jitter}${resets}`;
}

// What one exchange went through: "edge: 30 kB/s down, 25 kB/s up, 840 ms; held 840 ms".
export function networkApplied(n) {
  if (!n) return '';
  const held = n.reset ? `held ${n.delay_ms} ms, then reset by it` : `held ${n.delay_ms} ms`;
  return `${n.preset ?? 'custom'}: ${networkFigures(n)}; ${held}`;
}
