"""`SharedPatch`: a process-wide attribute replaced from its first user to its last, whatever
the order in which users come and go."""

import threading
import types

import pytest

from trelvo.collect.patched import SharedPatch

ORIGINAL = "the original"


def a_patch(**options):
    owner = types.SimpleNamespace(value=ORIGINAL)
    return owner, SharedPatch(owner, "value", lambda current: ("replacing", current), **options)


@pytest.mark.parametrize("leaving", [[0, 1, 2], [2, 1, 0], [1, 0, 2], [0, 2, 1]])
def test_users_that_leave_in_any_order_put_it_back_after_the_last(leaving):
    # Greenlets of one thread: each enters, and they leave interleaved, not nested.
    owner, patch = a_patch()
    seen = [patch.enter() for _ in range(3)]
    assert seen == [("replacing", ORIGINAL)] * 3 and owner.value is seen[0]
    for done, user in enumerate(leaving, 1):
        patch.leave()
        assert owner.value == (ORIGINAL if done == 3 else seen[0]), (user, done)
    assert patch.replaced == ORIGINAL
    # A later first user installs it anew.
    with patch.used() as value:
        assert owner.value is value and value == ("replacing", ORIGINAL)
    assert owner.value == ORIGINAL


def test_threads_entering_and_leaving_at_once_leave_it_as_it_was():
    owner, patch = a_patch()
    start = threading.Barrier(8)
    wrong = []

    def user():
        start.wait(timeout=30)
        for _ in range(2000):
            with patch.used() as value:
                if owner.value is not value:
                    wrong.append(owner.value)

    threads = [threading.Thread(target=user) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not [thread for thread in threads if thread.is_alive()]
    assert not wrong and owner.value == ORIGINAL


def test_a_value_put_there_since_by_someone_else_is_kept():
    owner, patch = a_patch()
    with patch.used():
        owner.value = "the host's own"
    assert owner.value == "the host's own"
    with patch.used() as value:  # installed over the host's, and put back to it
        assert value == ("replacing", "the host's own")
    assert owner.value == "the host's own"


def test_nothing_is_installed_where_none_is_needed():
    owner, patch = a_patch(needed=lambda current: current != ORIGINAL)
    with patch.used() as value:
        assert value == ORIGINAL and owner.value == ORIGINAL
    assert owner.value == ORIGINAL


def test_leaving_more_often_than_entering_is_an_error():
    owner, patch = a_patch()
    with patch.used():
        pass
    with pytest.raises(RuntimeError, match="left more often than entered"):
        patch.leave()
    assert owner.value == ORIGINAL
