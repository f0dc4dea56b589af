// Element Plus parts are styled in the running program: each module loads the stylesheets of the
// parts it uses (templates and script imports alike), no page loads the library's whole stylesheet.
// Checked on what a user meets first: the login page's fields and toasts, a dialog, a select's
// drop-down list and a confirmation box.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { START_BOUND, TEST_BOUND } from '../e2e/harness.mjs'
import { click, openAt, shown } from './page.mjs'
import { startAppWithBackend, stopAppAndBackend } from './session.mjs'

const USER = { username: 'stylist', password: 'pw-style' }
const TRANSPARENT = 'rgba(0, 0, 0, 0)'

/** Computed style properties of the first element matching each selector (null when absent). */
function styleOf(app, css, props) {
  return app.execute(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const s = getComputedStyle(el);
     return Object.fromEntries(arguments[1].map((p) => [p, s.getPropertyValue(p)]));`,
    [css, props],
  )
}

describe('Element Plus styles in the app', () => {
  let app
  let fake

  before(async () => ({ app, fake } = await startAppWithBackend(USER)), START_BOUND)

  after(() => stopAppAndBackend({ app, fake }))

  const loggedIn = () => ({ vt_api_base: fake.url, vt_token: fake.issueToken(USER.username), vt_key_mode: 'official' })

  test('login page: the fields, the primary button and a warning toast carry the library styles', TEST_BOUND, async () => {
    await openAt(app, '/login', { vt_api_base: fake.url, vt_token: null })
    await shown(app, 'input[data-field="username"]')
    const field = await styleOf(app, '.login__form .el-input__wrapper', ['box-shadow', 'display'])
    assert.notEqual(field.display, 'block', 'the field wrapper is laid out by its stylesheet')
    assert.match(field['box-shadow'], /rgb/, 'the field has its drawn border')
    const button = await styleOf(app, '[data-action="submit"]', ['background-color', 'color'])
    assert.equal(button['background-color'], 'rgb(64, 158, 255)')
    assert.equal(button.color, 'rgb(255, 255, 255)')

    await click(app, '[data-action="submit"]')
    await shown(app, '.el-message')
    const toast = await styleOf(app, '.el-message', ['position', 'background-color'])
    assert.equal(toast.position, 'fixed')
    assert.notEqual(toast['background-color'], TRANSPARENT)
  })

  test('a dialog, a select list and a confirmation box carry the library styles', TEST_BOUND, async () => {
    await openAt(app, '/home', loggedIn())
    await shown(app, '.home__greeting')
    await app.execute(`window.dispatchEvent(new Event('vt-open-settings'))`)
    await shown(app, '.el-dialog')
    const dialog = await styleOf(app, '.el-dialog', ['background-color', 'position'])
    assert.equal(dialog['background-color'], 'rgb(255, 255, 255)')
    assert.equal((await styleOf(app, '.el-overlay', ['position'])).position, 'fixed')

    await openAt(app, '/text-to-image', loggedIn())
    await click(app, '.el-select')
    await shown(app, '.el-select-dropdown__item')
    const popper = await styleOf(app, '.el-select__popper', ['position', 'background-color'])
    assert.equal(popper.position, 'absolute')
    assert.notEqual(popper['background-color'], TRANSPARENT)
    const item = await styleOf(app, '.el-select-dropdown__item', ['list-style-type', 'cursor'])
    assert.equal(item.cursor, 'pointer')

    // The confirmation box is opened from a script (ElMessageBox), not named in a template.
    await openAt(app, '/workbench', loggedIn())
    await click(app, '[data-delete]')
    await shown(app, '.el-message-box')
    const box = await styleOf(app, '.el-message-box', ['background-color', 'display'])
    assert.equal(box['background-color'], 'rgb(255, 255, 255)')
    assert.notEqual(box.display, 'block')
    await click(app, '.el-message-box__btns .el-button:not(.el-button--primary)')
  })
})
