// The dialog model's place in the session: dlg_register fills the hook
// table (dlg_hooks.h) at start-up, before the workers run.
#pragma once

void dlg_register();
