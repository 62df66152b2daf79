"""The server's entry point: `dcaxis-tango INSTANCE [TANGO options]`."""
from tango.server import run

from .device import DcaxisMotor


def main() -> None:
    run((DcaxisMotor,))
