// Toasts of the component library close on timers of their own, seconds after they show. One
// still open when a test file ends would close after the file's page is gone and fail the run with
// an error that belongs to no test: every toast a file showed is closed before the file ends.
import { afterAll, beforeAll, vi } from 'vitest'

let shown = false
let observer: MutationObserver | undefined

beforeAll(() => {
  if (typeof document === 'undefined' || typeof MutationObserver === 'undefined') return
  observer = new MutationObserver((records) => {
    if (shown) return
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node instanceof Element && (node.matches('.el-message') || node.querySelector('.el-message'))) shown = true
      }
    }
  })
  observer.observe(document.body, { childList: true, subtree: true })
})

afterAll(async () => {
  observer?.disconnect()
  if (!shown) return
  const { ElMessage } = await import('element-plus')
  ElMessage.closeAll()
  await vi.waitFor(() => {
    if (document.querySelector('.el-message')) throw new Error('a toast is still open')
  })
})
