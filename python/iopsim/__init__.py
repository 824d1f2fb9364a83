"""The virtual board iopsim from Python: boards, faults, campaigns and the board's state.

    import iopsim
    board = iopsim.Board("build/firmware/app/iv_bug.elf", seed=1)
    summary = board.run(passes=1)
    assert summary.status == 0, board.console_text

Every setting means what iopsim's option of the same name means, and what iopsim refuses is
refused with iopsim's own line (iopsim.Refused, a ValueError). See docs/python.md.
"""
from ._iopsim import Board, Campaign, CampaignRow, Checkpoint, ConsoleLine, Fault, Refused, Summary, campaign

__all__ = ["Board", "Campaign", "CampaignRow", "Checkpoint", "ConsoleLine", "Fault", "Refused", "Summary", "campaign"]
