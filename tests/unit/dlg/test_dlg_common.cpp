// Tests of the dialog model (common).
