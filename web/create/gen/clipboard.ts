import { ElMessage } from 'element-plus'

/** Copies a text, with a success notice, or a warning when the clipboard refuses. */
export async function copyWithNotice(text: string, okText: string, failText = '复制失败，请手动选择文本'): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
    ElMessage.success(okText)
  } catch {
    ElMessage.warning(failText)
  }
}
