"""Conversion of drained quotes to a pandas DataFrame (pandas is optional)."""

import datetime


def to_frame(batch):
    """A pandas DataFrame of a drain() array: one column per field, update_time as an aware
    datetime column in China Standard Time (velmor.TRADING_TZ). Raises ImportError without
    pandas."""
    import pandas

    frame = pandas.DataFrame(batch)
    frame["update_time"] = (frame["update_time"].dt.tz_localize("UTC")
                            .dt.tz_convert(datetime.timezone(datetime.timedelta(hours=8))))
    return frame
