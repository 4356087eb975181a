import { createApp } from 'vue'
import SubtitlePage from './SubtitlePage.vue'
import './styles.css'

createApp(SubtitlePage).mount('#app')
