// The OpenAPI document as the checks use it: its operations' replies and examples found
// through local references, and a record of which examples a check has compared.
import { readFileSync } from 'node:fs';

const escapePointer = (s) => String(s).replaceAll('~', '~0').replaceAll('/', '~1');

// A JSON value in the form the server writes it: compact, members in the order given,
// and "<", ">", "&", U+2028 and U+2029 escaped. JSON.stringify already writes numbers
// in their shortest form and control characters as the server does.
const escapes = { '<': '\\u003c', '>': '\\u003e', '&': '\\u0026', '\u2028': '\\u2028', '\u2029': '\\u2029' };
export function serverJSON(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, (c) => escapes[c]);
}

export class description {
  constructor(path, yaml) {
    this.root = yaml.load(readFileSync(path, 'utf8'));
    this.used = new Set();
  }

  // The node at a local reference ("#/components/...").
  at(pointer) {
    if (!pointer.startsWith('#/')) throw new Error(`only local references are followed: ${pointer}`);
    let node = this.root;
    for (const part of pointer.slice(2).split('/')) {
      node = node?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
    }
    if (node === undefined) throw new Error(`nothing at ${pointer}`);
    return node;
  }

  // Follows references from `node`, found at `pointer`; gives the node and where it is.
  resolve(node, pointer) {
    while (node && typeof node.$ref === 'string') {
      pointer = node.$ref;
      node = this.at(pointer);
    }
    return { node, pointer };
  }

  operation(method, path) {
    const pointer = `#/paths/${escapePointer(path)}/${method.toLowerCase()}`;
    const op = this.root.paths?.[path]?.[method.toLowerCase()];
    if (!op) throw new Error(`no operation ${method} ${path}`);
    return { op, pointer };
  }

  // The reply `status` of an operation, references followed.
  response(method, path, status) {
    const { op, pointer } = this.operation(method, path);
    const raw = op.responses?.[String(status)];
    if (!raw) return null;
    return this.resolve(raw, `${pointer}/responses/${status}`);
  }

  // A reply's example by name, under whichever media type holds it: { media, value, pointer }.
  replyExample(method, path, status, name) {
    const reply = this.response(method, path, status);
    if (!reply) throw new Error(`${method} ${path} describes no ${status} reply`);
    for (const [media, content] of Object.entries(reply.node.content ?? {})) {
      const raw = content.examples?.[name];
      if (!raw) continue;
      const pointer = `${reply.pointer}/content/${escapePointer(media)}/examples/${escapePointer(name)}`;
      const found = this.resolve(raw, pointer);
      return { media, value: found.node.value, pointer: found.pointer, reply };
    }
    throw new Error(`${method} ${path} ${status} has no example ${name}`);
  }

  // The example of a reply header: { value, pointer }.
  headerExample(method, path, status, header) {
    const reply = this.response(method, path, status);
    const raw = reply?.node.headers?.[header];
    if (!raw) throw new Error(`${method} ${path} ${status} describes no ${header} header`);
    const found = this.resolve(raw, `${reply.pointer}/headers/${escapePointer(header)}`);
    return { value: found.node.example, pointer: `${found.pointer}/example` };
  }

  // A request body example by name, as a fresh copy.
  requestExample(method, path, name) {
    const { op, pointer } = this.operation(method, path);
    for (const [media, content] of Object.entries(op.requestBody?.content ?? {})) {
      const raw = content.examples?.[name];
      if (!raw) continue;
      const found = this.resolve(raw, `${pointer}/requestBody/content/${escapePointer(media)}/examples/${escapePointer(name)}`);
      this.used.add(found.pointer);
      return structuredClone(found.node.value);
    }
    throw new Error(`${method} ${path} has no request example ${name}`);
  }

  // Every example whose value holds a CAPTCHA picture: { pointer, picture } (base64).
  examplePictures() {
    return [...this.allExamples()]
      .map((pointer) => ({ pointer, value: this.at(pointer).value }))
      .filter(({ value }) => value && typeof value === 'object' && typeof value.captcha_image === 'string')
      .map(({ pointer, value }) => ({ pointer, picture: value.captcha_image }));
  }

  // Every example of the document: request and reply bodies, and header examples.
  allExamples() {
    const found = new Set();
    const walk = (node, pointer, key) => {
      if (!node || typeof node !== 'object') return;
      if (key === 'examples' && !Array.isArray(node)) {
        for (const name of Object.keys(node)) {
          if (!node[name]?.$ref) found.add(`${pointer}/${escapePointer(name)}`);
        }
      }
      if (key === 'headers' && !Array.isArray(node)) {
        for (const [name, h] of Object.entries(node)) {
          if (h && !h.$ref && 'example' in h) found.add(`${pointer}/${escapePointer(name)}/example`);
        }
      }
      for (const [k, v] of Object.entries(node)) walk(v, `${pointer}/${escapePointer(k)}`, k);
    };
    walk(this.root.paths, '#/paths', 'paths');
    walk(this.root.components?.responses, '#/components/responses', 'responses');
    walk(this.root.components?.headers, '#/components/headers', 'headers');
    walk(this.root.components?.requestBodies, '#/components/requestBodies', 'requestBodies');
    walk(this.root.components?.examples, '#/components/examples', 'examples');
    return found;
  }
}
