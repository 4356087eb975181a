import { createRouter, createWebHistory } from 'vue-router'
import LoginPage from '../pages/LoginPage.vue'
import { useUserInfoStore } from '../stores/userInfo.js'

export const DEFAULT_TITLE = 'Veskan 翻译助手'

export const routes = [
  { path: '/main', name: 'Main', component: () => import('../pages/MainPage.vue'), meta: { title: '主页 - 翻译' } },
  { path: '/login', name: 'Login', component: LoginPage, meta: { title: '登录 - Veskan翻译助手' } },
  { path: '/', redirect: '/main' },
  // The window opens on "/index.html", which is no route: every unknown path shows the main page.
  { path: '/:pathMatch(.*)*', redirect: '/main' },
]

export function createAppRouter(history = createWebHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach((to) => {
    document.title = to.meta?.title || DEFAULT_TITLE
    if (to.path === '/login' && useUserInfoStore().isLogin) return '/main'
    return true
  })
  return router
}

export const router = createAppRouter()
