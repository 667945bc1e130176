#!/usr/bin/env python3
"""Draws docs/wiring.svg, the wiring picture of the README: the Pi's 40-pin
header, the 1-Wire bus on its UART (UART method) and the eight outputs.

    python3 docs/wiring.py            # writes docs/wiring.svg beside this file

The pins are the physical header pins; the GPIO numbers Broadcom's.
"""

import os

FONT = "DejaVu Sans, Verdana, sans-serif"
# The header: odd pins in the left column, even pins (the board's edge) right.
LEFT_X, RIGHT_X, TOP_Y, PITCH = 420, 452, 96, 22
POWER, GROUND, UART, OUTPUT, IDLE = "#d9480f", "#222222", "#1864ab", "#7b2cbf", "#c8c8c8"
# Outputs in row order: (GPIO, physical pin).
OUTPUTS = [(17, 11), (27, 13), (22, 15), (10, 19), (9, 21), (11, 23), (5, 29), (6, 31)]
# What the other header pins are, for the numbers in grey.
FIXED = {1: "3V3", 17: "3V3", 2: "5V", 4: "5V"}
for ground_pin in (6, 9, 14, 20, 25, 30, 34, 39):
    FIXED[ground_pin] = "GND"

out = []


def add(text):
    out.append(text)


def pin_xy(pin):
    row = (pin - 1) // 2
    return (LEFT_X if pin % 2 else RIGHT_X), TOP_Y + row * PITCH


def text(x, y, s, size=13, anchor="start", weight="normal", color="#222222", style="normal"):
    s = s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    add(f'<text x="{x}" y="{y}" font-size="{size}" text-anchor="{anchor}" font-weight="{weight}" '
        f'font-style="{style}" fill="{color}">{s}</text>')


def line(points, color="#222222", width=2):
    d = " ".join(f"{x},{y}" for x, y in points)
    add(f'<polyline points="{d}" fill="none" stroke="{color}" stroke-width="{width}" '
        f'stroke-linejoin="round"/>')


def dot(x, y, color="#222222"):
    add(f'<circle cx="{x}" cy="{y}" r="4" fill="{color}"/>')


def leg_with_hop(x, y_from, y_to, y_hop, color):
    """A vertical wire from y_from up to y_to that hops over a wire at y_hop."""
    add(f'<path d="M {x} {y_from} L {x} {y_hop + 7} A 7 7 0 0 1 {x} {y_hop - 7} L {x} {y_to}" '
        f'fill="none" stroke="{color}" stroke-width="2"/>')


def draw():
    width, height = 1010, 720
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="{FONT}">')
    add(f'<rect width="{width}" height="{height}" fill="#ffffff"/>')
    text(20, 28, "Vorlix: wiring the 1-Wire bus and the eight outputs to a Raspberry Pi", 17, weight="bold")
    text(20, 48, "The 40-pin header seen from above, pin 1 top left, the even pins on the board's edge. "
         "Physical pin numbers in the header; GPIO numbers Broadcom's.", 12, color="#444444")

    used = {1: POWER, 6: GROUND, 8: UART, 10: UART}
    used.update({pin: OUTPUT for _, pin in OUTPUTS})

    # Wires first, so that the pins and the header lie over their ends.
    y1 = pin_xy(1)[1]
    y6, y8, y10 = pin_xy(6)[1], pin_xy(8)[1], pin_xy(10)[1]
    rail_3v3_y, right_edge = 560, 990
    dq_y = 240
    rx_drop_x, diode_left, diode_right, junction_x = 560, 640, 676, 720
    pullup_x = 760
    sensors_x = (810, 900)
    gnd_end = 975
    # 3.3 V: from pin 1 over the header, down the right edge, along the bottom.
    line([(LEFT_X, y1), (LEFT_X, 72), (right_edge, 72), (right_edge, rail_3v3_y), (pullup_x, rail_3v3_y)], POWER)
    # GND from pin 6.
    line([(RIGHT_X, y6), (gnd_end, y6)], GROUND)
    # RX straight onto the data line, TX through the diode: they meet there.
    line([(RIGHT_X, y10), (rx_drop_x, y10), (rx_drop_x, dq_y), (gnd_end - 25, dq_y)], UART)
    line([(RIGHT_X, y8), (diode_left, y8)], UART)
    line([(diode_right, y8), (junction_x, y8), (junction_x, dq_y)], UART)
    dot(junction_x, dq_y, UART)
    # The Schottky diode, cathode (the bar) towards TX.
    cy = y8
    add(f'<polygon points="{diode_left + 4},{cy} {diode_right},{cy - 10} {diode_right},{cy + 10}" '
        f'fill="#ffffff" stroke="{GROUND}" stroke-width="2"/>')
    line([(diode_left + 4, cy - 10), (diode_left + 4, cy + 10)], GROUND, 3)
    text((diode_left + diode_right) // 2, cy + 30, "Schottky diode", 12, "middle", "bold")
    text((diode_left + diode_right) // 2, cy + 45, "cathode (bar) to TX", 11, "middle", color="#444444")
    # The pull-up from the data line to 3.3 V.
    res_top, res_bottom = 360, 420
    line([(pullup_x, dq_y), (pullup_x, res_top)], UART)
    line([(pullup_x, res_bottom), (pullup_x, rail_3v3_y)], POWER)
    add(f'<rect x="{pullup_x - 9}" y="{res_top}" width="18" height="{res_bottom - res_top}" '
        f'fill="#ffffff" stroke="{GROUND}" stroke-width="2"/>')
    text(pullup_x - 16, res_top + 26, "4.7 kΩ", 13, "end", "bold")
    text(pullup_x - 16, res_top + 42, "pull-up", 12, "end")
    dot(pullup_x, dq_y, UART)
    dot(pullup_x, rail_3v3_y, POWER)
    # Two sensors, each on 3.3 V and GND (no parasite power).
    box_top, box_bottom = 290, 350
    for n, x in enumerate(sensors_x, 1):
        gnd_x, dq_x, vdd_x = x + 14, x + 38, x + 62
        leg_with_hop(gnd_x, box_top, y6, dq_y, GROUND)
        dot(gnd_x, y6, GROUND)
        line([(dq_x, box_top), (dq_x, dq_y)], UART)
        dot(dq_x, dq_y, UART)
        line([(vdd_x, box_bottom), (vdd_x, rail_3v3_y)], POWER)
        dot(vdd_x, rail_3v3_y, POWER)
        add(f'<rect x="{x}" y="{box_top}" width="76" height="{box_bottom - box_top}" rx="6" '
            f'fill="#f1f3f5" stroke="{GROUND}" stroke-width="2"/>')
        text(x + 38, box_top + 22, "DS18B20", 12, "middle", "bold")
        text(x + 38, box_top + 37, f"sensor {n}", 11, "middle", color="#444444")
        text(gnd_x, box_top + 54, "GND", 9, "middle")
        text(dq_x, box_top + 54, "DQ", 9, "middle")
        text(vdd_x, box_top + 54, "VDD", 9, "middle")
    text(right_edge, rail_3v3_y + 24, "more sensors alike, each on GND, DQ and 3.3 V", 11, "end",
         style="italic", color="#444444")
    # Wire names.
    text(gnd_end, y6 - 6, "GND", 12, "end", "bold", GROUND)
    text(rx_drop_x + 12, dq_y + 18, "data line (DQ)", 12, weight="bold", color=UART)
    text(pullup_x + 12, rail_3v3_y - 8, "3.3 V", 12, weight="bold", color=POWER)
    text(right_edge - 8, 66, "3.3 V", 12, "end", "bold", POWER)

    # Outputs, to the left.
    label_x = 330
    for row, (gpio, pin) in enumerate(OUTPUTS):
        y = pin_xy(pin)[1]
        line([(LEFT_X, y), (label_x, y)], OUTPUT)
        text(label_x - 6, y + 4, f"GPIO {gpio} · row {row}", 12, "end", "bold", OUTPUT)

    # The header and its pins.
    add(f'<rect x="{LEFT_X - 18}" y="{TOP_Y - 16}" width="{RIGHT_X - LEFT_X + 36}" height="{19 * PITCH + 32}" '
        f'rx="4" fill="#2b2b2b"/>')
    for pin in range(1, 41):
        x, y = pin_xy(pin)
        color = used.get(pin, IDLE)
        add(f'<rect x="{x - 9}" y="{y - 9}" width="18" height="18" rx="{2 if pin == 1 else 9}" fill="{color}" '
            f'stroke="#ffffff" stroke-width="1"/>')
        text(x, y + 3.5, str(pin), 9, "middle", "bold", "#ffffff" if pin in used else "#333333")
    # Labels of the bus pins.
    text(LEFT_X - 24, y1 + 4, "3.3 V · pin 1", 12, "end", "bold", POWER)
    text(RIGHT_X + 24, y6 - 4, "GND · pin 6", 11, weight="bold", color=GROUND)
    text(RIGHT_X + 24, y8 - 4, "TXD · GPIO 14 · pin 8", 11, weight="bold", color=UART)
    text(RIGHT_X + 24, y10 - 4, "RXD · GPIO 15 · pin 10", 11, weight="bold", color=UART)
    # Fixed pins in grey, for orientation.
    for pin, name in FIXED.items():
        if pin in used:
            continue
        x, y = pin_xy(pin)
        if pin % 2 == 0:
            text(RIGHT_X + 24, y + 4, name, 9, color="#888888")
        else:
            text(LEFT_X - 24, y + 4, name, 9, "end", color="#888888")

    # What an output means at its pin.
    notes = [
        ("Outputs", True),
        ("Row i of the sensor table drives the GPIO beside it; rows from the ninth on have none.", False),
        ("A pin is high (3.3 V) while its row's temperature has reached its threshold:", False),
        ("the row's state column says «Вкл»; low is «Выкл».", False),
        ("Drive each load through a transistor or a relay module, never from the pin itself.", False),
        ("A relay board that switches on a LOW input is on at «Выкл» (and whenever the pin is low):", False),
        ("take one that switches on a high input. GPIO 9, 10 and 11 are SPI0's: leave SPI off.", False),
    ]
    y = 590
    add(f'<rect x="14" y="{y - 22}" width="548" height="{len(notes) * 16 + 18}" rx="6" fill="#f8f0fc" '
        f'stroke="{OUTPUT}" stroke-width="1"/>')
    for s, bold in notes:
        text(24, y, s, 12 if bold else 10.5, weight="bold" if bold else "normal", color=OUTPUT if bold else "#222222")
        y += 16
    add("</svg>")


if __name__ == "__main__":
    draw()
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wiring.svg")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
