#!/usr/bin/python3
"""The demo plant: a pump station behind a Modbus TCP slave (pymodbus 3.0).

Registers (addresses from 0; Modbus.cfg numbers them from 1):
  holding 0  tank level, 0.1 %        holding 1  outlet pressure, 0.01 bar
  holding 2  water temperature, 0.1 C
  holding 3-4  level set-point, % (32-bit float, low word first; 70 at start)
  coil 0     pump start command (written by the operator, or by the auto mode)
  coil 1     pump running (follows the command after a moment)
  coil 2     auto mode (1 at start)

The consumers draw water all the time (0.05 to 0.35 % of the tank a second), the pump adds
1.2 % a second while it runs, so the level rises only while it runs; pressure
follows the pump (about 4.2 bar running, 1.8 bar standing; about 7 bar while it runs against
the full tank, whose inlet valve has closed); temperature drifts. In auto mode the plant's
controller keeps the level within 5 % of the set-point: it starts the pump below set-point - 5
and stops it above set-point + 5. Prints "PORT <n>" once listening. Commands on stdin, one per
line, each answered on stdout:
  set <co|di|hr|ir> <address> <value> [...]   -> OK
  get <co|di|hr|ir> <address>                  -> VALUE <n>
  freeze | run                                 -> OK  (stop or resume the simulation)
  quit
Without --stdin the plant runs until it is killed. Run it with /usr/bin/python3.
"""
import argparse
import asyncio
import math
import struct
import sys
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer

TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}
UNIT = 1
BAND = 50.0  # auto mode: 5 % either side of the set-point, in 0.1 %


def float_words(value):
    """A 32-bit float as two registers, low word first."""
    raw = struct.unpack("<I", struct.pack("<f", value))[0]
    return [raw & 0xFFFF, raw >> 16]


def words_float(words):
    return struct.unpack("<f", struct.pack("<I", words[0] | (words[1] << 16)))[0]


class Plant:
    def __init__(self, context):
        self.ctx = context[UNIT]
        self.lock = threading.Lock()
        self.running = True
        self.level = 500.0      # 0.1 %
        self.started = 0.0      # time the command coil went to 1
        self.t0 = time.monotonic()
        self.ctx.setValues(3, 0, [int(self.level), 0, 180] + float_words(70.0))
        self.ctx.setValues(1, 2, [1])

    def step(self, dt):
        with self.lock:
            if not self.running:
                return
            cmd, run, auto = self.ctx.getValues(1, 0, 3)
            now = time.monotonic()
            if auto:
                setpoint = words_float(self.ctx.getValues(3, 3, 2)) * 10.0
                if math.isfinite(setpoint):
                    if self.level < setpoint - BAND:
                        cmd = 1
                    elif self.level > setpoint + BAND:
                        cmd = 0
                    self.ctx.setValues(1, 0, [cmd])
            # The running coil follows the command after half a second.
            if cmd and not run:
                if not self.started:
                    self.started = now
                elif now - self.started >= 0.5:
                    run = 1
            elif not cmd:
                self.started = 0.0
                run = 0
            self.ctx.setValues(1, 1, [1 if run else 0])
            # The consumers draw 0.05 to 0.35 % a second; the pump adds 1.2 % a second.
            demand = 2.0 + 1.5 * math.sin((now - self.t0) / 30.0)
            self.level += ((12.0 if run else 0.0) - demand) * dt
            self.level = min(1000.0, max(0.0, self.level))
            # The pump adds its head to the network's standing pressure.
            if run and self.level >= 1000.0:
                # The full tank's inlet valve has closed: the pump pushes against it.
                pressure = 700 + 20 * math.sin(now / 3.0)
            elif run:
                pressure = 420 + 30 * math.sin(now / 3.0)
            else:
                pressure = 180 + 10 * math.sin(now / 7.0)
            temp = 180 + 25 * math.sin((now - self.t0) / 20.0)
            self.ctx.setValues(3, 0, [int(self.level), int(pressure), int(temp)])


def command_reader(loop, plant, done):
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "quit":
            break
        try:
            with plant.lock:
                if parts[0] == "set" and len(parts) >= 4:
                    plant.ctx.setValues(TABLES[parts[1]], int(parts[2]), [int(v, 0) for v in parts[3:]])
                    if parts[1] == "hr" and int(parts[2]) == 0:
                        plant.level = float(int(parts[3], 0))
                    print("OK", flush=True)
                elif parts[0] == "get" and len(parts) == 3:
                    v = plant.ctx.getValues(TABLES[parts[1]], int(parts[2]), 1)[0]
                    print("VALUE %d" % int(v), flush=True)
                elif parts[0] in ("freeze", "run"):
                    plant.running = parts[0] == "run"
                    print("OK", flush=True)
                else:
                    print("ERROR unknown command", flush=True)
        except (KeyError, ValueError, IndexError) as e:
            print("ERROR %s" % e, flush=True)
    loop.call_soon_threadsafe(done.set)


async def simulate(plant):
    last = time.monotonic()
    while True:
        await asyncio.sleep(0.2)
        now = time.monotonic()
        plant.step(now - last)
        last = now


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=1502)
    ap.add_argument("--stdin", action="store_true", help="take commands on stdin; end when it closes")
    ap.add_argument("--frozen", action="store_true", help="start with the simulation stopped")
    args = ap.parse_args()

    slave = ModbusSlaveContext(co=ModbusSequentialDataBlock(0, [0] * 16),
                               di=ModbusSequentialDataBlock(0, [0] * 16),
                               hr=ModbusSequentialDataBlock(0, [0] * 16),
                               ir=ModbusSequentialDataBlock(0, [0] * 16), zero_mode=True)
    context = ModbusServerContext(slaves={UNIT: slave}, single=False)
    plant = Plant(context)
    plant.running = not args.frozen

    server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=(args.host, args.port),
                             allow_reuse_address=True, ignore_missing_slaves=True)
    asyncio.create_task(server.serve_forever())
    await server.serving
    print("PORT %d" % server.server.sockets[0].getsockname()[1], flush=True)
    sim = asyncio.create_task(simulate(plant))

    done = asyncio.Event()
    if args.stdin:
        loop = asyncio.get_running_loop()
        threading.Thread(target=command_reader, args=(loop, plant, done), daemon=True).start()
    await done.wait()
    sim.cancel()
    await server.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
