import { bootstrap } from './bootstrap.js'
import './styles.css'

bootstrap()
