// Tests of the dialog model (upd).
