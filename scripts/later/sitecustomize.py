"""Moves the calendar that `datetime` tells ahead by TRELVO_YEARS_AHEAD years (default 5):
`datetime.now()`, `utcnow()`, `today()` and `date.today()`. Loaded by every Python process
that has this folder on its path (scripts/test-later), so the commands the tests start see
the same calendar. The clocks that waits use (`time.time`, `time.monotonic`) stay real."""

import datetime
import os

_DAYS = round(365.25 * float(os.environ.get("TRELVO_YEARS_AHEAD", "5")))
_AHEAD = datetime.timedelta(days=_DAYS)
_real_datetime, _real_date = datetime.datetime, datetime.date


class _LaterDatetime(_real_datetime):
    @classmethod
    def now(cls, tz=None):
        return _real_datetime.now(tz) + _AHEAD

    @classmethod
    def utcnow(cls):
        return _real_datetime.now(datetime.UTC).replace(tzinfo=None) + _AHEAD

    @classmethod
    def today(cls):
        return cls.now()


class _LaterDate(_real_date):
    @classmethod
    def today(cls):
        return _real_date.today() + _AHEAD


datetime.datetime, datetime.date = _LaterDatetime, _LaterDate
