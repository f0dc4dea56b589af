// Page-level helpers over the app harness: real WebDriver element input (clicks, typed keys,
// a right click), reading the interface's route, messages, window events and failure panels, a
// failed login, and seeding the key vault.
import { waitFor } from '../e2e/harness.mjs'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
export const KEY = { enter: '\uE007', backspace: '\uE003' }

/** The element matching `css`, or null. */
export async function find(app, css) {
  try {
    const found = await app.session.cmd('POST', '/element', { using: 'css selector', value: css })
    return found[ELEMENT]
  } catch (e) {
    if (/no such element/.test(String(e.message))) return null
    throw e
  }
}

/** Waits until an element matching `css` is shown, and answers its id. */
export function shown(app, css, timeout = 15000) {
  return waitFor(
    async () => {
      const id = await find(app, css)
      return id && (await app.session.cmd('GET', `/element/${id}/displayed`)) ? id : null
    },
    { timeout, what: `element ${css}` },
  )
}

/**
 * Clicks the element matching `css` once it is shown. An element the page replaced between the
 * lookup and the click (a re-render) got no click, so the current one is looked up again; any other
 * refusal fails at once.
 */
export async function click(app, css) {
  const end = Date.now() + 15000
  for (;;) {
    try {
      await app.session.cmd('POST', `/element/${await shown(app, css)}/click`, {})
      return
    } catch (e) {
      if (!/stale element reference/.test(String(e.message)) || Date.now() > end) throw e
    }
  }
}

// Field kinds whose value is the typed text as it stands.
const TEXT_FIELDS = new Set(['textarea', 'text', 'password', 'search', 'url', 'email', 'tel'])

/**
 * The value a field holding `value` holds after `keys` are typed at its end, as the browser edits
 * it (a maxlength stops typing, Backspace takes the last character, Enter is a new line in a text
 * area); null for keys whose effect is not worked out here.
 */
function typedValue(value, keys, { maxLength, multiline }) {
  let v = value
  for (const ch of keys) {
    if (ch === KEY.backspace) v = [...v].slice(0, -1).join('')
    else if (ch === KEY.enter && multiline) v += '\n'
    else if (ch >= '\uE000' && ch <= '\uF8FF') return null
    else if (maxLength < 0 || v.length + ch.length <= maxLength) v += ch
  }
  return v
}

/**
 * Types into the element as the keyboard would (key events, then the input events they cause), and
 * returns once the field holds what was typed. In a one-line field Enter submits: the text before
 * it is in the field when the key goes.
 */
export async function type(app, css, text) {
  const id = await shown(app, css)
  const el = { [ELEMENT]: id }
  const field = await app.execute(
    `const el = arguments[0];
     const kind = el.tagName === 'TEXTAREA' ? 'textarea' : el.tagName === 'INPUT' ? el.type || 'text' : '';
     return { kind, maxLength: el.maxLength ?? -1 };`,
    [el],
  )
  const checked = TEXT_FIELDS.has(field.kind)
  const multiline = field.kind === 'textarea'
  const parts = checked && !multiline ? text.split(KEY.enter) : [text]
  for (let i = 0; i < parts.length; i++) {
    if (i > 0) await app.session.cmd('POST', `/element/${id}/value`, { text: KEY.enter })
    if (!parts[i]) continue
    const want = checked ? typedValue(await app.execute('return arguments[0].value', [el]), parts[i], { maxLength: field.maxLength, multiline }) : null
    await app.session.cmd('POST', `/element/${id}/value`, { text: parts[i] })
    if (want === null) continue
    let held = ''
    try {
      await waitFor(async () => (held = await app.execute('return arguments[0].value', [el])) === want, { what: `${css} to hold the typed text` })
    } catch (e) {
      throw new Error(`${e.message} (it holds ${JSON.stringify(held)}, not ${JSON.stringify(want)})`)
    }
  }
}

/** Presses and releases the right mouse button over the element. */
export async function rightClick(app, css) {
  const origin = { [ELEMENT]: await shown(app, css) }
  await app.session.cmd('POST', '/actions', {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin, x: 0, y: 0 },
          { type: 'pointerDown', button: 2 },
          { type: 'pointerUp', button: 2 },
        ],
      },
    ],
  })
  await app.session.cmd('DELETE', '/actions')
}

/** The current route as the hash holds it, e.g. "/home" or "/home?x=1". */
export async function route(app) {
  return (await app.execute('return location.hash')).replace(/^#/, '')
}

export async function routeIs(app, want, timeout = 15000) {
  let at = ''
  try {
    await waitFor(async () => (at = await route(app)) === want, { timeout, what: `route ${want}` })
  } catch (e) {
    throw new Error(`${e.message} (the page is at ${at})`)
  }
}

/** The texts of the message toasts now shown. */
export function messages(app) {
  return app.execute(`return [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim())`)
}

export async function messageShown(app, text, timeout = 15000) {
  try {
    return await waitFor(async () => (await messages(app)).includes(text), { timeout, what: `message "${text}"` })
  } catch (e) {
    // Says what was shown instead, which tells a failure from a message that never came.
    const shown = await messages(app).catch(() => [])
    e.message += `; messages on screen: ${JSON.stringify(shown)}`
    throw e
  }
}

/**
 * Starts a record of the message toasts that appear from now until the next reload (those already
 * shown are left out). A toast goes after three seconds: on a busy machine it can come and go
 * between two looks, so a step that ends in a toast starts a record before it and waits in it:
 *   const seen = await recordMessages(app)
 *   await click(app, css)
 *   await seen.shown('已保存')
 */
export async function recordMessages(app) {
  await app.execute(
    `window.__qvMessageRecord?.observer.disconnect();
     const before = new WeakSet(document.querySelectorAll('.el-message'));
     const texts = [];
     const note = () => {
       for (const m of document.querySelectorAll('.el-message')) {
         const t = m.textContent.trim();
         if (!before.has(m) && t && !texts.includes(t)) texts.push(t);
       }
     };
     const observer = new MutationObserver(note);
     observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
     window.__qvMessageRecord = { texts, observer };`,
  )
  const recorded = () => app.execute('return window.__qvMessageRecord ? window.__qvMessageRecord.texts : null')
  return {
    async shown(text, timeout = 15000) {
      try {
        return await waitFor(async () => {
          const texts = await recorded()
          if (!texts) throw new Error('the page was reloaded since the record started')
          return texts.includes(text)
        }, { timeout, what: `message "${text}"` })
      } catch (e) {
        const texts = await recorded().catch(() => null)
        e.message += `; messages shown since the record started: ${JSON.stringify(texts)}`
        throw e
      }
    },
  }
}

/** Waits for a message toast whose text starts with `prefix`, and answers that text. */
export function messageStarting(app, prefix, timeout = 15000) {
  return waitFor(async () => (await messages(app)).find((m) => m.startsWith(prefix)), { timeout, what: `a message "${prefix}…"` })
}

export function text(app, css) {
  return app.execute('const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null', [css])
}

/** Records the window event `name` (its detail) in window.__qvWinEvents[name], from now until the next reload. */
export function recordWindowEvent(app, name) {
  return app.execute(
    `const name = arguments[0];
     window.__qvWinEvents = window.__qvWinEvents || {};
     const list = (window.__qvWinEvents[name] = []);
     window.addEventListener(name, (e) => list.push({ detail: e.detail ?? null, custom: e instanceof CustomEvent, prevented: e.defaultPrevented }));`,
    [name],
  )
}

export function windowEvents(app, name) {
  return app.execute('return (window.__qvWinEvents && window.__qvWinEvents[arguments[0]]) || []', [name])
}

/**
 * Counts the page's calls to the shell that are still open, from now until the next reload. A call
 * counts until one task after its answer arrived, so the page's promise reactions to the answer
 * (and any next call they make) have run when the count falls to 0.
 */
export function trackNativeCalls(app) {
  return app.execute(
    `const channel = window.webkit.messageHandlers.qv;
     const post = channel.postMessage.bind(channel);
     window.__qvOpenCalls = 0;
     const follow = (message) => {
       window.__qvOpenCalls++;
       const answered = () => setTimeout(() => window.__qvOpenCalls--);
       const reply = post(message);
       reply.then(answered, answered);
       return reply;
     };
     channel.postMessage = follow;
     if (window.webkit.messageHandlers.qv.postMessage !== follow) throw new Error('the calls to the shell cannot be followed');`,
  )
}

/** Waits until the page has no call to the shell open (see trackNativeCalls). */
export function nativeCallsSettled(app, what = 'the open calls to the shell') {
  return waitFor(async () => (await app.execute('return window.__qvOpenCalls')) === 0, { what })
}

/** Waits until the recorded window event `name` has fired at least once, and answers the records. */
export function eventsFired(app, name, what = name) {
  return waitFor(async () => {
    const list = await windowEvents(app, name)
    return list.length > 0 && list
  }, { what })
}

/** Whether the interface's router knows a route of this name (pages land over time). */
export function hasRoute(app, name) {
  return app.execute(
    `return document.getElementById('app').__vue_app__.config.globalProperties.$router.hasRoute(arguments[0])`,
    [name],
  )
}

/** Reloads the page with these local-storage values (null removes a key) and the given route. */
export async function openAt(app, hashRoute, storage = {}) {
  await app.execute(
    `for (const [k, v] of Object.entries(arguments[0])) v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v);
     history.replaceState(null, '', '#' + arguments[1]);`,
    [storage, hashRoute],
  )
  await app.reload()
}

/**
 * Waits for the native dialog of `kind` ("open", "folder", …), then accepts `file` in it (the harness
 * answers once the chooser holds the file); answers whether the harness took the answer.
 */
export async function acceptDialog(app, kind, file) {
  await waitFor(async () => ((await app.invoke('harness:dialogs')).value ?? []).some((d) => d.kind === kind), {
    what: `the ${kind} dialog`,
  })
  return (await app.invoke('harness:dialog_respond', { response: 'accept', path: file })).value
}

/** Chooses a tray menu entry by its identifier, as the user would. */
export function tray(app, id) {
  return app.invoke('harness:tray_menu', { id })
}

export async function windowVisible(app) {
  return (await app.invoke('plugin:window|is_visible')).value === true
}

/**
 * Stores a provider key as the key vault does (AES-GCM under the non-exportable master key of the
 * browser database `vt_secure`, the entry `vt_sec_<name>` = {iv, ct} in Base64); the page reads it
 * back with its own vault after the next reload.
 */
export function storeKeyInVault(app, name, value) {
  return app.executeAsync(
    `const [name, value, done] = arguments;
     const req = (r) => new Promise((ok, fail) => { r.onsuccess = () => ok(r.result); r.onerror = () => fail(r.error) });
     (async () => {
       const open = indexedDB.open('vt_secure', 1);
       open.onupgradeneeded = () => { if (!open.result.objectStoreNames.contains('meta')) open.result.createObjectStore('meta') };
       const db = await req(open);
       let key = await req(db.transaction('meta').objectStore('meta').get('master_key'));
       if (!key) {
         key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
         await req(db.transaction('meta', 'readwrite').objectStore('meta').add(key, 'master_key'));
       }
       db.close();
       const iv = crypto.getRandomValues(new Uint8Array(12));
       const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(value)));
       const b64 = (b) => btoa(String.fromCharCode(...b));
       localStorage.setItem('vt_sec_' + name, JSON.stringify({ iv: b64(iv), ct: b64(ct) }));
     })().then(() => done(true), (e) => done(String(e)));`,
    [name, value],
  )
}

/** `text` as a regular expression matching it literally. */
export const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

/** Whether the page's submit button shows it is busy. */
export const submitBusy = (app) =>
  app.execute(`return document.querySelector('[data-action="submit"]').classList.contains('is-loading')`)

/**
 * Records, until the next reload, whether any of `texts` was ever shown in the page: a text of an
 * empty list that flashes while the load waits counts as well as one that stays.
 */
export function recordTextsShown(app, texts) {
  return app.execute(
    `const texts = arguments[0];
     const seen = (window.__qvTextsSeen = new Set());
     const look = () => { const t = document.body.innerText; for (const x of texts) if (t.includes(x)) seen.add(x) };
     new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
     look();`,
    [texts],
  )
}

/** The texts recordTextsShown saw shown. */
export const textsSeen = (app) => app.execute('return [...window.__qvTextsSeen]')

/**
 * Goes to `path` (unless there), clicks `opener` (if any), and answers what the visible failure
 * panel titled `title` inside `scope` says once shown: its reason, the page's heading and whether it
 * offers a retry. With `empty` given, answers { empty: true } once that text of an empty list shows
 * in `scope` instead. On time-out the error says what the page shows.
 */
export async function failurePanel(app, { path, opener = null, scope, title, empty = null }) {
  await app.execute(`if (location.hash !== '#' + arguments[0]) location.hash = arguments[0]`, [path])
  await routeIs(app, path)
  if (opener) await click(app, opener)
  try {
    return await waitFor(
      () =>
        app.execute(
          `const scopes = [...document.querySelectorAll(arguments[0])].filter((s) => s.getClientRects().length);
           const panel = scopes.flatMap((s) => [...s.querySelectorAll('[data-role="load-failure"]')])
             .find((p) => p.getClientRects().length && p.innerText.includes(arguments[1]));
           const h1 = document.querySelector('.app-shell__work h1');
           if (!panel) return arguments[2] && scopes.some((s) => s.innerText.includes(arguments[2])) ? { empty: true } : null;
           const subtitle = panel.querySelector('.el-result__subtitle');
           return { reason: subtitle ? subtitle.innerText.trim() : '', heading: h1 ? h1.textContent.trim() : '',
                    retry: !!panel.querySelector('[data-action="retry"]') };`,
          [scope, title, empty],
        ),
      { timeout: 30000, what: `${path} showing "${title}"` },
    )
  } catch (e) {
    const shown = await app.execute('return document.body.innerText.slice(0, 600)').catch(() => '')
    throw new Error(`${e.message}; the page shows ${JSON.stringify(shown)}`)
  }
}

/** Logs `user` in from /login with the Enter key; answers the error message shown (matching `pattern`). */
export async function failedLogin(app, user, pattern, timeout = 30000) {
  await type(app, 'input[data-field="username"]', user.username)
  await type(app, 'input[data-field="password"]', user.password + KEY.enter)
  return waitFor(async () => (await messages(app)).find((m) => pattern.test(m)), { timeout, what: `the login failure ${pattern}` })
}
