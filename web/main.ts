import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import App from './App.vue'
import { createAppRouter } from '@/shell/router'
import { installGlobalBehaviours } from '@/shell/frame'
import './style.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)
app.use(ElementPlus, { locale: zhCn })
app.mount('#app')
void installGlobalBehaviours(router)
