import { createApp } from 'vue'
import { i18n } from '../shared/i18n/index.js'
import SubtitlePage from './SubtitlePage.vue'
import './styles.css'

createApp(SubtitlePage).use(i18n).mount('#app')
