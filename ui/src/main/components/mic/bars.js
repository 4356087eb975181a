const MIN_BAR_HEIGHT = 4
const FULL_BAR_HEIGHT = 160

// The height in CSS pixels of a level bar at level v (0…1): a silent bar stays visible.
export function barHeight(level) {
  return Math.max(MIN_BAR_HEIGHT, (Number(level) || 0) * FULL_BAR_HEIGHT)
}
