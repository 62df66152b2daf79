"""dcaxis-tango: the TANGO device server of dcaxis controllers (class DcaxisMotor)."""
