// Element Plus parts a script imports by name (`import { ElMessage, ElButton } from 'element-plus'`)
// bring their own stylesheet, as those a template names do through the component resolver: each
// module loads the styles of exactly the parts it uses, and nothing loads the whole library's.

import { existsSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Plugin } from 'vite'

const components = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules/element-plus/es/components')
const named = /import\s*\{([^}]*)\}\s*from\s*['"]element-plus['"]/g

/** The style modules of the Element Plus parts that `code` imports by name, in their order. */
export function elementPlusStyleImports(code: string, hasStyle = (dir: string) => existsSync(path.join(components, dir, 'style/css.mjs'))): string[] {
  const styles = new Set<string>()
  for (const m of code.matchAll(named)) {
    for (const item of m[1].split(',')) {
      const name = item.trim().replace(/^type\s+/, '').split(/\s+as\s+/)[0]
      if (!/^El[A-Z]\w*$/.test(name)) continue
      const dir = name.slice(2).replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase()
      if (hasStyle(dir)) styles.add(`element-plus/es/components/${dir}/style/css`)
    }
  }
  return [...styles]
}

export function elementPlusScriptStyles(): Plugin {
  return {
    name: 'qv-element-plus-script-styles',
    transform(code, id) {
      if (id.includes('/node_modules/') || !/\.(vue|ts)$/.test(id.split('?')[0]) || !code.includes('element-plus')) return
      const styles = elementPlusStyleImports(code)
      if (styles.length === 0) return
      // Prepended on the first line, so the module's other lines keep their numbers.
      return { code: styles.map((s) => `import '${s}';`).join('') + code, map: null }
    },
  }
}
