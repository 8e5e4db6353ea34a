// Tests of the dialog model (dialog).
