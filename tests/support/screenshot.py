"""Screenshots read from the X server: what the screen shows, as the user sees it.

A window is taken as the part of the screen it covers, so a compositor's work (a transparent
window over the desktop) is in the picture, and the application draws exactly as it does for a
user: nothing here asks the web views to draw for us. PNG is written with zlib alone, since the
system's python has no imaging library.
"""
import struct
import zlib

from Xlib import X


class ScreenshotError(Exception):
    pass


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, rgb):
    """PNG bytes of `rgb`: rows of 8-bit red, green, blue, top to bottom."""
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[row * stride:(row + 1) * stride] for row in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(raw, 6))
            + _chunk(b"IEND", b""))


def grab(display, x, y, width, height):
    """The screen's pixels in the rectangle, clipped to the screen, as (width, height, rgb)."""
    screen = display.screen()
    left, top = max(0, x), max(0, y)
    right, bottom = min(screen.width_in_pixels, x + width), min(screen.height_in_pixels, y + height)
    if right <= left or bottom <= top:
        raise ScreenshotError(f"the rectangle {width}x{height}+{x}+{y} is off the screen")
    width, height = right - left, bottom - top
    visual = next(v for d in screen.allowed_depths for v in d.visuals if v.visual_id == screen.root_visual)
    if (visual.red_mask, visual.green_mask, visual.blue_mask) != (0xFF0000, 0xFF00, 0xFF):
        raise ScreenshotError("the screen is not 24-bit true colour")
    image = screen.root.get_image(left, top, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data if isinstance(image.data, bytes) else bytes(image.data, "latin-1")
    if len(data) != width * height * 4:
        raise ScreenshotError(f"unexpected image of {len(data)} bytes for {width}x{height}")
    if display.display.info.image_byte_order != X.LSBFirst:
        raise ScreenshotError("the X server sends pixels most significant byte first")
    # 32 bits a pixel, blue first.
    rgb = bytearray(width * height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
    return width, height, bytes(rgb)


def save_window(desktop, window, path, margin=0):
    """Writes the part of the screen `window` covers, with `margin` pixels of what is around it,
    to `path` as PNG. A window that is not mapped shows nothing and raises ScreenshotError."""
    if not desktop.is_mapped(window):
        raise ScreenshotError("the window is not shown")
    g = desktop.geometry(window)
    desktop.display.sync()
    width, height, rgb = grab(desktop.display, g["x"] - margin, g["y"] - margin,
                              g["width"] + 2 * margin, g["height"] + 2 * margin)
    with open(path, "wb") as f:
        f.write(png(width, height, rgb))
