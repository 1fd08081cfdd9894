"""What the host adds to the OS surface: the exit procedures reach the script shutdown, and the
host finds itself among the host processes."""


def test_exit_procedures_run_at_shutdown_in_order(host):
    host.script(
        """
        import os, runhost, vell
        def run():
            vell.pyos.AddExitProc(lambda: print("first exit procedure", flush=True))
            try:
                vell.pyos.AddExitProc("not callable")
            except ValueError:
                pass
            vell.pyos.AddExitProc(lambda: print("second exit procedure", flush=True))
            print("own pid listed:", os.getpid() in vell.os.GetRunHostPids(), flush=True)
            runhost.PostQuitMessage()
        """
    )
    result = host.run()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "own pid listed: True" in lines
    assert [l for l in lines if "exit procedure" in l] == ["first exit procedure",
                                                             "second exit procedure"]


def test_the_script_shutdown_stops_the_log_echo_to_python_first(host):
    host.script(
        """
        import runhost, vell
        def echo(*message):
            print("echoed:", message[-1], flush=True)
        def run():
            vell.pyos.SetLogEchoFunction(0, echo)
            vell.pyos.AddExitProc(lambda: print("exit procedure ran", flush=True))
            runhost.PostQuitMessage()
        """
    )
    result = host.run("/logDebugger")
    assert result.returncode == 0, result.stderr
    assert "exit procedure ran" in result.stdout
    assert "[I] vell/Python Logs:Running vellpy.Shutdown" in result.stderr
    assert "vellpy.Shutdown" not in result.stdout, result.stdout
