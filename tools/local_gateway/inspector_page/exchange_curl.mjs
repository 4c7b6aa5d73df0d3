// An exchange's request as a curl command line that sends it again to the main port: the
// same method, target, headers and body bytes. The page knows the main port only from the
// request's Host header.

// A word for a POSIX shell: in single quotes, each ' closed, escaped and opened again.
export function shellWord(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// Headers that curl writes from its own arguments.
const fromArguments = new Set(['host', 'content-length', 'transfer-encoding']);
// Headers curl adds unless told not to: left out as the request left them out.
const curlAdds = ['User-Agent', 'Accept'];

function utf8Base64(text) {
  let bytes = '';
  for (const b of new TextEncoder().encode(text)) bytes += String.fromCharCode(b);
  return btoa(bytes);
}

export function curlCommand(x) {
  const headers = Array.isArray(x.request_headers) ? x.request_headers : [];
  const named = (name) => headers.find((h) => String(h?.[0]).toLowerCase() === name.toLowerCase());
  const target = x.target || '/';
  const host = named('Host')?.[1] || 'localhost:8080';
  const url = /^https?:\/\//i.test(target) ? target : `http://${host}${target.startsWith('/') ? '' : '/'}${target}`;
  const body = x.request_body ?? { length: 0 };
  const sending = body.length > 0;
  // Text that a shell word can hold (no NUL); anything else goes through base64.
  const text = typeof body.text === 'string' && !body.text.includes('\0') ? body.text : null;
  const base64 = text === null && sending ? (body.base64 ?? utf8Base64(body.text ?? '')) : null;

  const words = ['curl'];
  if (x.version === 'HTTP/1.0') words.push('--http1.0');
  if (/[[\]{}]/.test(url)) words.push('--globoff');  // brackets are curl's own ranges otherwise
  if (/\/\.\.?(\/|\?|#|$)/.test(target)) words.push('--path-as-is');
  const method = x.method || 'GET';
  if (!(method === 'GET' && !sending) && !(method === 'POST' && sending)) words.push('-X', shellWord(method));
  words.push(shellWord(url));
  for (const [name, value] of headers) {
    if (fromArguments.has(String(name).toLowerCase())) continue;
    // "Name:" alone would remove the header; "Name;" sends it empty.
    words.push('-H', shellWord(value === '' ? `${name};` : `${name}: ${value}`));
  }
  for (const name of curlAdds) if (!named(name)) words.push('-H', shellWord(`${name}:`));
  if (sending && !named('Content-Type')) words.push('-H', shellWord('Content-Type:'));
  if (sending) words.push('--data-binary', text !== null ? shellWord(text) : '@-');

  let command = words.join(' ');
  if (base64 !== null) command = `printf %s ${shellWord(base64)} | base64 -d | ${command}`;
  if (body.truncated) {
    const kept = text !== null ? new TextEncoder().encode(text).length : atob(base64).length;
    command = `# The journal kept the first ${kept} of the body's ${body.length} bytes: this sends those.\n${command}`;
  }
  return command;
}
