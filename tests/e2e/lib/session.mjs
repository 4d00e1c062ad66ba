// One W3C WebDriver session on the program's window, and XPath helpers for the pages.
//
// Elements are named by XPath; every lookup waits (up to `timeout`) for the element to appear,
// since the pages render after their operations answer.

import fs from 'node:fs';
import path from 'node:path';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// WebDriver key codes, for `press`.
export const Key = { ENTER: '\uE007' };

// Polls fn until it returns a truthy value (returned) or the time is up (an error naming `what`).
export async function waitFor(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// An XPath string literal for any text (quotes included).
export function lit(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}

// XPaths of the pages' common pieces; `scope` narrows a lookup to a part of the page.
export const xp = {
  // An element whose own text, white space collapsed, is exactly `text`.
  text: (text, scope = '') => `${scope}//*[text()[normalize-space()=${lit(text)}]]`,
  // An element whose whole text contains `text`, the innermost such element.
  containing: (text, scope = '') =>
    `${scope}//*[contains(normalize-space(.), ${lit(text)}) and not(*[contains(normalize-space(.), ${lit(text)})])]`,
  // A form field by the text of its label (<label><span>Name</span><input/></label>) or its aria-label.
  field: (label, scope = '') =>
    `${scope}//*[self::input or self::select or self::textarea][ancestor::label[span[normalize-space()=${lit(label)}]] or @aria-label=${lit(label)}]`,
  button: (label, scope = '') => `${scope}//button[normalize-space()=${lit(label)}]`,
  checkbox: (label, scope = '') => `${scope}//label[span[normalize-space()=${lit(label)}]]//input[@type='checkbox']`,
  nav: (page) => `//nav//button[contains(normalize-space(), ${lit(page)})]`,
  // An open dialog by its title.
  dialog: (title) => `//div[@role='dialog' and @aria-label=${lit(title)}]`,
  // A form or card by the text of its heading.
  card: (title) => `//*[contains(concat(' ', @class, ' '), ' card ')][h2[normalize-space()=${lit(title)}]]`,
};

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async req(method, route, body) {
    const res = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  // The first element at the XPath, or null (no waiting).
  async find(xpath) {
    const found = await this.req('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length ? found[0][ELEMENT] : null;
  }

  // Every element at the XPath (no waiting).
  async findAll(xpath) {
    const found = await this.req('POST', '/elements', { using: 'xpath', value: xpath });
    return found.map((e) => e[ELEMENT]);
  }

  // The element at the XPath once it is there.
  async el(xpath, timeout) {
    return waitFor(xpath, () => this.find(xpath), timeout);
  }

  // Waits until nothing matches the XPath.
  async gone(xpath, timeout) {
    return waitFor(`no ${xpath}`, async () => (await this.find(xpath)) === null, timeout);
  }

  async click(xpath) {
    await this.req('POST', `/element/${await this.el(xpath)}/click`, {});
  }

  // Replaces the field's value with `text`, typed key by key.
  async type(xpath, text) {
    const id = await this.el(xpath);
    await this.req('POST', `/element/${id}/clear`, {});
    if (text !== '') await this.req('POST', `/element/${id}/value`, { text });
  }

  // Sends keys to the element as it is (nothing cleared), such as Key.ENTER.
  async press(xpath, keys) {
    await this.req('POST', `/element/${await this.el(xpath)}/value`, { text: keys });
  }

  async text(xpath) {
    return this.req('GET', `/element/${await this.el(xpath)}/text`);
  }

  async value(xpath) {
    return this.req('GET', `/element/${await this.el(xpath)}/property/value`);
  }

  async checked(xpath) {
    return this.req('GET', `/element/${await this.el(xpath)}/property/checked`);
  }

  // Runs a script in the page (its arguments as `arguments`) and returns its result.
  async execute(script, ...args) {
    return this.req('POST', '/execute/sync', { script, args });
  }

  // Runs a script that finishes by calling its last argument.
  async executeAsync(script, ...args) {
    return this.req('POST', '/execute/async', { script, args });
  }

  // Calls a bound operation through the page's bridge: {value} or {error} (the error text).
  async call(name, ...args) {
    return this.executeAsync(
      'const done = arguments[arguments.length - 1];' +
        'window.mavol.call(arguments[0], ...arguments[1]).then(' +
        '(value) => done({ value }), (e) => done({ error: String(e && e.message || e) }));',
      name,
      args,
    );
  }

  // Saves a PNG of the window, once what the page shows now has been painted (the capture
  // otherwise may be of an earlier frame).
  async screenshot(file) {
    await this.executeAsync(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    );
    const png = await this.req('GET', '/screenshot');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  async windowRect() {
    return this.req('GET', '/window/rect');
  }

  // Resizes the window; the answer is the size it got (never under its minimum).
  async setWindowSize(width, height) {
    return this.req('POST', '/window/rect', { width, height });
  }

  // Ends the session; the driver closes the window and the program shuts down.
  async close() {
    await this.req('DELETE', '');
  }
}
