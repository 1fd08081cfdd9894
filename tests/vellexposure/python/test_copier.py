"""The copier behind the registry's copy and clone, and the value types' copy rules in it."""
import gc

import vell_testfixtures as fx


def test_copy_into_another_class_fails_and_logs_both_names():
    assert fx.CopyInto(fx.VellTestAllTypes(), fx.VellTestInner()) is False
    assert fx.LastLoggedError() == ("In CopyTo, 'source' and 'dest must be of same type. Source is "
                                    "vell_testfixtures.VellTestAllTypes, dest is vell_testfixtures.VellTestInner")


def test_copy_persisted_members_only():
    src, dst = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    src.i, src.s, src.vec, src.inner.value = 4, "text", (1, 2, 3), 8
    dst.notified = 2  # not persisted: kept
    assert fx.CopyInto(src, dst)
    assert (dst.i, dst.s, dst.vec, dst.inner.value, dst.notified) == (4, "text", (1.0, 2.0, 3.0), 8, 2)


def test_clone_keeps_shared_references_shared():
    src, shared = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    shared.i = 42
    src.ref = shared
    src.thing = shared
    clone = fx.Clone(src)
    assert clone is not src and clone.ref is not shared
    assert clone.ref is clone.thing and clone.ref.i == 42


def test_clone_of_a_self_reference_references_the_clone():
    src = fx.VellTestAllTypes()
    src.ref = src
    clone = fx.Clone(src)
    assert clone.ref is clone and clone is not src
    src.ref = None  # break both cycles so the objects can go
    clone.ref = None


def test_copy_of_a_null_reference_clears_the_destination():
    src, dst = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    dst.ref = fx.VellTestAllTypes()
    assert fx.CopyInto(src, dst) and dst.ref is None


def test_refused_member_copy_fails_the_copy():
    src = fx.VellTestAllTypes()
    src.callback = lambda: None  # script callbacks refuse to be copied
    assert fx.Clone(src) is None
    assert fx.LastLoggedError() == "Cannot copy variable type"


def test_initialize_runs_once_and_notify_is_not_told():
    src, dst = fx.VellTestInitialized(), fx.VellTestInitialized()
    src.value = 5
    assert fx.CopyInto(src, dst)
    assert (dst.value, dst.initialized, dst.notified) == (5, 1, 0)
    src.value = 99  # Initialize answers false
    assert fx.CopyInto(src, dst) is False


def test_pre_copy_callback_answering_zero_changes_nothing():
    src, dst = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    src.i = 3
    assert fx.CopyInto(src, dst, True) and dst.i == 0


def test_embedded_object_assignment_copies_members():
    a, b = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    b.inner.value = 11
    a.inner = b.inner
    assert a.inner.value == 11


def test_clones_die_with_their_last_reference():
    gc.collect()
    live = fx.LiveCount()
    src = fx.VellTestAllTypes()
    src.ref = fx.VellTestAllTypes()
    clone = fx.Clone(src)
    assert fx.LiveCount() == live + 4
    del clone, src
    assert fx.LiveCount() == live
