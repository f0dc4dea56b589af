// A keyring daemon serving the Secret Service on the test's own session bus (started by the test
// runner), for the real-app tests of the key vault.
import { execFile, spawn } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import { promisify } from 'node:util'

import { waitFor } from '../e2e/harness.mjs'

const run = promisify(execFile)

/** Whether a process owns the Secret Service's name on this test's session bus. */
export async function storeRunning() {
  const { stdout } = await run('dbus-send', [
    '--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets',
  ])
  return /boolean true/.test(stdout)
}

/** An unlocked keyring daemon serving the Secret Service, its files under `root`. */
export async function startKeyring(root) {
  const runtime = path.join(root, 'keyring-run')
  mkdirSync(runtime, { recursive: true, mode: 0o700 })
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_RUNTIME_DIR: runtime }
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'pipe'],
  })
  let log = ''
  daemon.stderr.on('data', (d) => (log += d))
  daemon.stdin.end('keyring-test-password')
  await waitFor(storeRunning, { timeout: 20000, what: `the keyring daemon on the session bus ${log}` })
  return {
    env,
    /** The vault's secret as the store holds it. */
    async secret() {
      const { stdout } = await run('secret-tool', ['lookup', 'purpose', 'key-vault'], { env })
      return stdout
    },
    lock: () =>
      run('dbus-send', [
        '--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets',
        'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login',
      ]),
    pause: () => daemon.kill('SIGSTOP'),
    async stop() {
      daemon.kill('SIGCONT')
      daemon.kill('SIGTERM')
      if (daemon.exitCode === null && daemon.signalCode === null) await new Promise((r) => daemon.once('exit', r))
      await waitFor(async () => !(await storeRunning()), { what: 'the Secret Service name released' })
    },
  }
}
