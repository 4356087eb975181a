// Positions and sizes as the window commands take and answer them. The native side answers in
// physical pixels; `toLogical` divides by the window's or monitor's scale factor.

export class LogicalPosition {
  constructor(x, y) {
    this.type = 'Logical'
    this.x = x
    this.y = y
  }
}

export class PhysicalPosition {
  constructor(x, y) {
    this.type = 'Physical'
    this.x = x
    this.y = y
  }

  toLogical(scaleFactor) {
    return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor)
  }
}

export class LogicalSize {
  constructor(width, height) {
    this.type = 'Logical'
    this.width = width
    this.height = height
  }
}

export class PhysicalSize {
  constructor(width, height) {
    this.type = 'Physical'
    this.width = width
    this.height = height
  }

  toLogical(scaleFactor) {
    return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor)
  }
}

// The command argument form: {Logical: {x, y}} or {Physical: {width, height}}.
export function positionArgument(position) {
  return { [position.type]: { x: position.x, y: position.y } }
}

export function sizeArgument(size) {
  return { [size.type]: { width: size.width, height: size.height } }
}
