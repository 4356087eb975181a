import { invoke } from './bridge.js'

export function getName() {
  return invoke('plugin:app|name')
}

export function getVersion() {
  return invoke('plugin:app|version')
}

export function getIdentifier() {
  return invoke('plugin:app|identifier')
}
