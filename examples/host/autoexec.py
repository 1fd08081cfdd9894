"""The host example: tasklets sleep at their own periods while one yields every frame; a
status line comes once a second, and after about five seconds the example quits."""

import runhost
import stackless
import vell

RUN_SECONDS = 5.0
frames_yielded = 0


def sleeper(name, period_ms):
    wakes = 0
    while True:
        vell.synchro.Sleep(period_ms)
        wakes += 1
        if wakes % max(1, 1000 // period_ms) == 0:
            print("%s: woke %d times (every %d ms)" % (name, wakes, period_ms), flush=True)


def yielder():
    global frames_yielded
    while True:
        vell.synchro.Yield()
        frames_yielded += 1


def status():
    for second in range(1, int(RUN_SECONDS) + 1):
        vell.synchro.Sleep(1000)
        print(
            "status %ds: frames %d, fps %.0f, sleepers %d, yielded %d"
            % (second, vell.os.framesTotal, vell.os.fps, len(vell.synchro.sleepers), frames_yielded),
            flush=True,
        )
    print("example done, quitting", flush=True)
    runhost.PostQuitMessage()


def run():
    # Frames come at least every 16 ms even when every tasklet sleeps longer.
    vell.os.sleeptime = 16
    for name, period in (("fast", 50), ("medium", 250), ("slow", 700)):
        stackless.tasklet(sleeper)(name, period)
    stackless.tasklet(yielder)()
    stackless.tasklet(status)()
    print("host example started: %d tasklets" % (stackless.getruncount() - 1), flush=True)
