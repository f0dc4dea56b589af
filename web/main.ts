import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from '@/shell/router'
import { installGlobalBehaviours } from '@/shell/frame'
import { tiePageLoadsTo } from '@/shell/api'
import './style.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
tiePageLoadsTo(router)
app.use(router)
app.mount('#app')
void installGlobalBehaviours(router)
