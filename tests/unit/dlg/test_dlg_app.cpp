// Tests of the dialog model (app).
