// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { elementPlusScriptStyles, elementPlusStyleImports } from './elementPlusStyles'

const style = (dir: string) => `element-plus/es/components/${dir}/style/css`

describe('styles of Element Plus parts imported by name', () => {
  it.each([
    ['one service', `import { ElMessage } from 'element-plus'`, ['message']],
    ['two-word names in kebab case', `import { ElMessageBox, ElInputNumber } from "element-plus"`, ['message-box', 'input-number']],
    [
      'aliases, type-only names and non-parts across lines',
      `import {\n  ElButton as Btn,\n  type FormInstance,\n  ElDialog,\n} from 'element-plus'`,
      ['button', 'dialog'],
    ],
    ['each part once over several imports', `import { ElTag } from 'element-plus'\nimport { ElTag as T } from 'element-plus'`, ['tag']],
    ['the library entry the resolver writes is its own business', `import { ElButton as _c } from 'element-plus/es'`, []],
    ['a type-only import loads nothing', `import type { ElMessageBoxOptions } from 'element-plus'`, []],
    ['a locale is no part', `import zhCn from 'element-plus/es/locale/lang/zh-cn'`, []],
  ])('%s', (_, code, dirs) => {
    expect(elementPlusStyleImports(code)).toEqual(dirs.map(style))
  })

  it('a name without a style module of its own loads nothing', () => {
    expect(elementPlusStyleImports(`import { ElMessage, ElNoSuchPart } from 'element-plus'`)).toEqual([style('message')])
  })

  it('the build prepends the imports on the first line and leaves modules of the library alone', () => {
    const plugin = elementPlusScriptStyles()
    const transform = plugin.transform as (code: string, id: string) => { code: string } | undefined
    const code = `import { ElMessage } from 'element-plus'\nElMessage('x')\n`
    const out = transform(code, '/project/web/shell/pages/Login.vue')
    expect(out?.code).toBe(`import '${style('message')}';${code}`)
    expect(transform(code, '/project/web/node_modules/some-lib/index.ts')).toBeUndefined()
    expect(transform(code, '/project/web/style.css')).toBeUndefined()
  })
})
