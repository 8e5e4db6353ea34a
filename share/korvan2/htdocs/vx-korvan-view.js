// The view of the application's dialogs: applies the dialog records of each
// server message in one pass (all in one task, so the page never shows half
// of a message), keeps the objects of every dialog by cssid, and answers the
// server: SYNCED after a draw, the DO answer when the user ends a DO, the
// POPUP BOX with the chosen button.
//
// Keys during a DO: Enter ends the DO with the dialog's Enter rule, unless
// the focus is on a control that uses Enter itself (a button with a rule, a
// link, a multi-line field) or on an object with tab-on-enter, where Enter
// moves to the next control; F1 to F12 end it with their rules. A rule of 0 leaves
// the key to the browser; F1 with the rule -1 shows the help text of the
// focused object (or of the dialog) when there is one. The ending object
// reports the rule as its one-time rule, and the dialog reports the key.
//
// After the session has been resumed, the view asks the server to send
// everything again (RESYNC); the first message that follows replaces all
// dialogs, and a pending DO or popup comes again with it, so that it is
// answered once.

import { Rec } from './vx-korvan-protocol.js';
import { uiClasses } from './vx-korvan-classes.js';
import { RESPONSE_RULE, Update, decodeRecord, encode } from './vx-korvan-records.js';
import { applyCommonItem, applyCommonToElement, commonDefaults, placeChild, safeUrl } from './vx-korvan-common.js';
import { showBox } from './vx-korvan-popup.js';

// Key codes the dialog reports for the keys that end a DO.
export const KEY_ENTER = 13;
export const KEY_F1 = 112;
// Modifier bits: 1 shift, 2 ctrl, 4 meta, 8 alt.
const modBits = (ev) => (ev.shiftKey ? 1 : 0) | (ev.ctrlKey ? 2 : 0) | (ev.metaKey ? 4 : 0) | (ev.altKey ? 8 : 0);

export const Text = Object.freeze({
  busy: 'Working\u2026',
  message: 'Message',
  help: 'Help',
  ok: 'OK',
});

// Window features of the session-start message and of item 104, as a
// features text for window.open.
function featureText(features) {
  return [...features].filter(([n]) => /^[a-z]+$/i.test(n))
    .map(([n, v]) => `${n}=${String(v).replace(/[^\w.-]/g, '')}`).join(',');
}

export class DialogView {
  constructor(session, container, { classes = uiClasses, records = session.records } = {}) {
    this.session = session;
    this.container = container;
    this.doc = container.ownerDocument;
    this.classes = classes;
    this.desk = this.doc.createElement('div');
    this.desk.className = 'vx-desk';
    this.busyEl = this.doc.createElement('p');
    this.busyEl.className = 'vx-busy';
    this.busyEl.setAttribute('role', 'status');
    this.busyEl.hidden = true;
    container.append(this.desk, this.busyEl);

    this.dialogs = new Map(); // dialog id -> dialog object
    this.order = []; // dialog ids, back to front
    this.app = {
      title: '', logoIcon: '', popupPosition: 0x1c, baseurl: '', helpbaseurl: '',
      features: new Map(), layout: 4, notifybusy: 0, typeahead: 0,
    };
    this.pendingDo = null; // { seq, dialogId }
    this.pendingDraw = null;
    this.popup = null; // { seq, box }
    this.resyncing = false;
    this.decodeCtx = {
      classes,
      classOf: (dialogId, cssid) => this.objectOf(dialogId, cssid)?.impl,
    };

    const offs = [];
    for (const code of [Rec.APPLICATION_STATE, Rec.DIALOG, Rec.NEW_OBJECT, Rec.CHANGED_OBJECT, Rec.DELETED_OBJECT,
      Rec.DO_END, Rec.CLOSED_DIALOGS, Rec.DRAW_SYNC, Rec.DO, Rec.POPUP, Rec.SYNC_REQUEST])
      offs.push(records.register(code, (r, ctx, c) => this.apply(decodeRecord(c, r, this.decodeCtx))));
    offs.push(session.on('session', ({ info, resumed, resumedKind }) => this.#onSession(info, resumed, resumedKind)));
    offs.push(session.on('state', (view) => {
      this.doc.documentElement.classList.toggle('vx-has-dialogs', this.dialogs.size > 0);
      if (view.state === 'ended') this.#clear();
    }));
    this.keyHandler = (ev) => this.#onKey(ev);
    this.doc.addEventListener('keydown', this.keyHandler);
    this.focusHandler = (ev) => this.#onFocus(ev);
    this.doc.addEventListener('focusin', this.focusHandler);
    this.detach = () => {
      for (const off of offs) off();
      this.doc.removeEventListener('keydown', this.keyHandler);
      this.doc.removeEventListener('focusin', this.focusHandler);
    };
  }

  #onSession(info, resumed, resumedKind) {
    this.app.title = info.title ?? '';
    this.app.logoIcon = info.logoIcon ?? '';
    this.app.popupPosition = info.popupPosition ?? 0x1c;
    this.app.features = new Map(info.windowFeatures ?? []);
    const root = this.doc.documentElement;
    for (const c of info.cssClasses ?? []) if (!/^vx-/i.test(c)) root.classList.add(c);
    this.#title();
    // A session that has dialog state: everything is sent again.
    if (resumed && resumedKind) {
      this.resyncing = true;
      this.session.send(encode.resync());
    }
  }

  // ---- objects

  objectOf(dialogId, cssid) {
    const d = this.dialogs.get(dialogId);
    if (!d) return undefined;
    if (!cssid || cssid === d.cssid) return d;
    return d.byCssid.get(cssid);
  }

  #build(dialogId, body, parent) {
    const impl = this.classes.byNumber(body.classNumber);
    const obj = {
      impl, classNumber: body.classNumber, cssid: body.cssid, dialogId, parent, children: [],
      common: commonDefaults(), data: {}, sentClasses: [],
    };
    obj.common.cssid = body.cssid;
    const { el, content } = impl.create(this, obj);
    obj.el = el;
    obj.content = content ?? el;
    el.dataset.vxCssid = body.cssid;
    if (parent) {
      parent.children.push(obj);
      parent.content.append(el);
    }
    return obj;
  }

  #index(dialog, obj) {
    if (obj !== dialog) dialog.byCssid.set(obj.cssid, obj);
  }

  // Applies items to obj and shows them.
  #items(obj, items) {
    for (const [code, v] of items) {
      if (!obj.impl.apply?.(this, obj, code, v)) applyCommonItem(obj.common, code, v);
    }
    this.#show(obj);
  }

  #show(obj) {
    const dialog = this.dialogs.get(obj.dialogId) ?? obj;
    if (obj.common.newCssid !== undefined) {
      // An empty cssid returns the object to its generated one, which the
      // page can name only for a dialog (its object id is known).
      let next = obj.common.newCssid;
      delete obj.common.newCssid;
      if (!next && obj === dialog) next = `vx-i${dialog.id}`;
      if (!next) console.warn(`vx-korvan: '${obj.cssid}' returned to a generated cssid the page cannot name`);
      else if (next !== obj.cssid) {
        dialog.byCssid?.delete(obj.cssid);
        obj.cssid = next;
        obj.common.cssid = next;
        obj.el.dataset.vxCssid = next;
        if (obj !== dialog) dialog.byCssid.set(next, obj);
      }
    }
    obj.sentClasses = applyCommonToElement(obj.el, obj.common, { sent: obj.sentClasses });
    if (obj.parent) placeChild(obj.el, obj.common.geometry, obj.common.raster);
    obj.impl.render?.(this, obj);
  }

  #newObject(rec) {
    const { dialogId, parent: parentCssid, body } = rec;
    if (!parentCssid) {
      const old = this.dialogs.get(dialogId);
      if (old) this.#removeDialog(dialogId);
      const dialog = this.#build(dialogId, body, null);
      dialog.id = dialogId;
      dialog.byCssid = new Map();
      dialog.font = this.pendingFont?.get(dialogId) ?? null;
      dialog.focusCssid = '';
      dialog.el.dataset.vxDialog = String(dialogId);
      this.dialogs.set(dialogId, dialog);
      this.order.push(dialogId);
      this.desk.append(dialog.el);
      this.#fill(dialog, dialog, body);
      this.#applyFont(dialog);
      this.#stack();
      return;
    }
    const parent = this.objectOf(dialogId, parentCssid);
    if (!parent) {
      console.warn(`vx-korvan: new object '${body.cssid}' under unknown '${parentCssid}' of dialog ${dialogId}`);
      return;
    }
    const dialog = this.dialogs.get(dialogId);
    const old = dialog.byCssid.get(body.cssid);
    if (old) this.#removeObject(dialog, old);
    const obj = this.#build(dialogId, body, parent);
    this.#fill(dialog, obj, body);
  }

  #fill(dialog, obj, body) {
    this.#index(dialog, obj);
    this.#items(obj, body.items);
    for (const child of body.children) {
      const c = this.#build(dialog.id, child, obj);
      this.#fill(dialog, c, child);
    }
  }

  #removeObject(dialog, obj) {
    for (const c of [...obj.children]) this.#removeObject(dialog, c);
    obj.impl.destroy?.(this, obj);
    obj.el.remove();
    dialog.byCssid.delete(obj.cssid);
    if (obj.parent) obj.parent.children = obj.parent.children.filter((c) => c !== obj);
  }

  #removeDialog(id) {
    const d = this.dialogs.get(id);
    if (!d) return;
    for (const c of [...d.children]) this.#removeObject(d, c);
    d.impl.destroy?.(this, d);
    this.#stopTimer(d);
    d.el.remove();
    this.dialogs.delete(id);
    this.order = this.order.filter((x) => x !== id);
    if (this.pendingDo?.dialogId === id) this.pendingDo = null;
    this.#stack();
  }

  #applyFont(dialog) {
    const f = dialog.font;
    if (!f) return;
    // The dialog record's font is the dialog's own; item 5 may refine it.
    if (!dialog.common.font && (f.family || f.size)) {
      dialog.common.font = f;
      dialog.sentClasses = applyCommonToElement(dialog.el, dialog.common, { sent: dialog.sentClasses });
    }
  }

  // Front dialog last, on top; the others stay visible and inert while a
  // DO runs on the front one.
  #stack() {
    this.order.forEach((id, i) => {
      const d = this.dialogs.get(id);
      const front = i === this.order.length - 1;
      d.el.style.zIndex = String(10 + i);
      d.el.style.setProperty('--vx-stack', String(i));
      d.el.classList.toggle('vx-front', front);
      d.el.inert = (!front && this.pendingDo !== null) || !d.common.sensitive;
      d.el.classList.toggle('vx-doing', this.pendingDo?.dialogId === id);
    });
    this.doc.documentElement.classList.toggle('vx-has-dialogs', this.dialogs.size > 0);
    this.#title();
  }

  #toFront(id) {
    if (!this.dialogs.has(id)) return;
    this.order = this.order.filter((x) => x !== id);
    this.order.push(id);
    const d = this.dialogs.get(id);
    // Keeps the focus where it is: the window is moved by restacking only.
    this.#stack();
    return d;
  }

  #title() {
    const front = this.dialogs.get(this.order[this.order.length - 1]);
    const t = front?.data?.title;
    const app = this.app.title;
    this.doc.title = t && app && t !== app ? `${t} \u2013 ${app}` : t || app || this.doc.title;
  }

  // ---- records

  apply(rec) {
    if (this.resyncing) {
      // The first message after a RESYNC carries everything again.
      this.resyncing = false;
      this.#clear();
    }
    switch (rec.type) {
      case Rec.APPLICATION_STATE: this.#appState(rec.state); break;
      case Rec.DIALOG: {
        (this.pendingFont ??= new Map()).set(rec.dialogId, rec.font);
        const d = this.dialogs.get(rec.dialogId);
        if (d) {
          d.font = rec.font;
          d.common.font = null;
          this.#applyFont(d);
        }
        break;
      }
      case Rec.NEW_OBJECT: this.#newObject(rec); break;
      case Rec.CHANGED_OBJECT: {
        const obj = this.objectOf(rec.dialogId, rec.cssid);
        if (obj) this.#items(obj, rec.items);
        if (obj && obj === this.dialogs.get(rec.dialogId)) this.#stack();
        break;
      }
      case Rec.DELETED_OBJECT: {
        const d = this.dialogs.get(rec.dialogId);
        if (!d) break;
        if (!rec.cssid || rec.cssid === d.cssid) this.#removeDialog(rec.dialogId);
        else {
          const obj = d.byCssid.get(rec.cssid);
          if (obj) this.#removeObject(d, obj);
        }
        break;
      }
      case Rec.CLOSED_DIALOGS: for (const id of rec.ids) this.#removeDialog(id); break;
      case Rec.DRAW_SYNC: this.#drawSync(rec); break;
      case Rec.DO: this.#do(rec); break;
      case Rec.DO_END: this.#doEnd(rec); break;
      case Rec.POPUP: this.#popup(rec); break;
      case Rec.SYNC_REQUEST: this.#syncRequest(rec); break;
      default: break;
    }
  }

  #appState(st) {
    const app = this.app;
    const root = this.doc.documentElement;
    if (st.popupPosition !== undefined) app.popupPosition = st.popupPosition;
    if (st.baseurl !== undefined) app.baseurl = st.baseurl;
    if (st.helpbaseurl !== undefined) app.helpbaseurl = st.helpbaseurl;
    for (const [name, value] of st.windowFeatures ?? []) {
      if (value) app.features.set(name, value);
      else app.features.delete(name);
    }
    if (st.layout !== undefined) {
      app.layout = st.layout;
      root.classList.toggle('vx-layout-inline', (st.layout & 1) !== 0);
      root.classList.toggle('vx-layout-max', (st.layout & 2) !== 0);
      root.classList.toggle('vx-layout-dialog', (st.layout & 4) !== 0);
    }
    if (st.notifybusy !== undefined) {
      app.notifybusy = st.notifybusy;
      if (!st.notifybusy) this.#busy(false);
    }
    if (st.typeahead !== undefined) app.typeahead = st.typeahead;
    if (st.beep) this.#beep();
    if (st.sound) {
      const url = safeUrl(st.sound, { base: app.baseurl, doc: this.doc });
      if (url) {
        try {
          new Audio(url).play().catch(() => {});
        } catch {
          // no audio in this browser
        }
      }
    }
    const win = this.doc.defaultView;
    const open = (url, target) => {
      const features = featureText(app.features);
      win?.open(url, target || '_blank', features ? `${features},noopener` : 'noopener');
    };
    if (st.browser) {
      const url = safeUrl(st.browser.url, { base: app.baseurl, doc: this.doc });
      if (url) open(url, st.browser.target);
      else console.warn('vx-korvan: browser address refused:', st.browser.url);
    }
    if (st.start && /^[A-Za-z0-9_.~-]+$/.test(st.start.appId))
      open(new URL(`/${encodeURIComponent(st.start.appId)}`, this.doc.baseURI).href, st.start.target);
    if (st.activate && win && st.activate === win.name) win.focus();
    if (st.message) this.#message(st.message);
  }

  #beep() {
    const Ctx = this.doc.defaultView?.AudioContext;
    if (!Ctx) return;
    try {
      const ctx = new Ctx();
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      gain.gain.value = 0.05;
      osc.frequency.value = 880;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 0.12);
      osc.onended = () => ctx.close();
    } catch {
      // audio refused
    }
  }

  #message(text) {
    showBox(this.doc, {
      title: this.app.title || Text.message, text, buttons: [Text.ok], kind: 1, defaultButton: 1, escapeButton: 1,
      position: this.app.popupPosition & 0x08 ? this.app.popupPosition : 0x1c,
    });
  }

  // Sends an answer; false while there is no connection (the server
  // repeats what is pending after the resume).
  #answer(message) {
    return this.session.send(message);
  }

  #drawSync(rec) {
    this.#busy(false);
    this.#toFront(rec.dialogId);
    this.#answer(encode.synced(rec.seq));
    this.#busySoon();
  }

  #do(rec) {
    this.#busy(false);
    const d = this.#toFront(rec.dialogId);
    this.pendingDo = { seq: rec.seq, dialogId: rec.dialogId };
    this.#stack();
    if (!d) return;
    d.focusCssid = rec.focus;
    d.serverFocus = rec.focus;
    const target = this.#focusTarget(d, rec.focus);
    target?.focus({ preventScroll: false });
    this.#startTimer(d);
  }

  #focusTarget(d, cssid) {
    const obj = cssid ? d.byCssid.get(cssid) : d;
    if (!obj) return d.el;
    return obj.impl.focusTarget?.(obj) ?? obj.el;
  }

  #doEnd(rec) {
    if (rec.dialogId === 0) {
      // The server ended the DO (the application is closing).
      this.pendingDo = null;
      this.popup?.box.close();
      this.popup = null;
      this.#stack();
      return;
    }
    // A notification waits for the dialog: ask for it.
    if (this.pendingDo?.dialogId === rec.dialogId) this.session.send(encode.poll(rec.dialogId));
  }

  #popup(rec) {
    this.#busy(false);
    this.popup?.box.close();
    const seq = rec.seq;
    const box = showBox(this.doc, {
      title: rec.title, text: rec.text, buttons: rec.buttons, kind: rec.kind,
      defaultButton: rec.defaultButton, escapeButton: rec.escapeButton,
      position: this.app.popupPosition & 0x10 ? this.app.popupPosition : 0x1c,
      onChoose: (button) => {
        if (this.popup?.seq !== seq) return true;
        if (!this.#answer(encode.popupBox(seq, button))) return false;
        this.popup = null;
        this.#busySoon();
        return true;
      },
    });
    this.popup = { seq, box };
  }

  // Forwarded SET, GET and draws name a class that keeps a value in the
  // browser; such classes answer through their syncRequest().
  #syncRequest(rec) {
    const obj = this.objectOf(rec.dialogId, rec.cssid);
    const message = obj?.impl.syncRequest?.(this, obj, rec);
    if (message) this.#answer(message);
    else console.warn(`vx-korvan: SYNC REQUEST for '${rec.cssid}' is not handled by its class`);
  }

  #clear() {
    for (const id of [...this.order]) this.#removeDialog(id);
    this.pendingDo = null;
    this.popup?.box.close();
    this.popup = null;
    this.#busy(false);
  }

  // ---- busy notification: shown while the application works after an
  // answer, when the application asked for it.

  #busySoon() {
    clearTimeout(this.busyTimer);
    if (!this.app.notifybusy) return;
    this.busyTimer = setTimeout(() => this.#busy(true), 400);
  }

  #busy(on) {
    clearTimeout(this.busyTimer);
    this.busyEl.hidden = !on;
    this.busyEl.textContent = on ? Text.busy : '';
    this.desk.setAttribute('aria-busy', String(on));
    this.doc.documentElement.classList.toggle('vx-busy-on', on);
  }

  // ---- timer

  #startTimer(d) {
    this.#stopTimer(d);
    const { frequency, rule } = d.data.timer ?? {};
    if (!frequency || !rule) return;
    d.timer = setTimeout(() => this.endByRule(d, rule, {}), Math.max(100, frequency));
  }

  #stopTimer(d) {
    clearTimeout(d.timer);
    d.timer = undefined;
  }

  // ---- ending a DO

  #onFocus(ev) {
    const el = ev.target.closest?.('[data-vx-cssid]');
    const dialogEl = ev.target.closest?.('[data-vx-dialog]');
    if (!el || !dialogEl) return;
    const d = this.dialogs.get(Number(dialogEl.dataset.vxDialog));
    if (!d) return;
    d.focusCssid = el === d.el ? '' : el.dataset.vxCssid;
  }

  // The object that holds the focus in dialog d.
  #focusObject(d) {
    return (d.focusCssid && d.byCssid.get(d.focusCssid)) || d;
  }

  // Ends the DO of d (or, with the do state requested, reports it as
  // DIALOG_DO) with rule on the focused object. Returns false when nothing
  // was ended.
  endByRule(d, rule, { key, mods = 0, mouse } = {}) {
    const event = this.#focusObject(d);
    return this.endDo(d, event, { rule, keyEvent: key ? { key, mods } : undefined, mouse });
  }

  endDo(d, event, { rule = 0, keyEvent, mouse } = {}) {
    const pending = this.pendingDo;
    const asDo = pending && pending.dialogId === d.id;
    if (!asDo && !d.data?.doState?.requested) return false;
    const objects = this.#responses(d, { keyEvent, mouse, event, rule });
    let message;
    if (asDo) {
      message = encode.doAnswer(pending.seq, event.cssid, '', objects);
    } else {
      message = encode.updates([
        { dialogId: d.id, tag: Update.CHANGED, objects },
        { dialogId: d.id, tag: Update.DIALOG_DO, cssid: event === d ? '' : event.cssid },
      ]);
    }
    if (!this.#answer(message)) return false;
    this.#responded(d);
    d.serverFocus = d.focusCssid;
    if (asDo) {
      this.pendingDo = null;
      this.#stopTimer(d);
      this.#stack();
      this.#busySoon();
    } else {
      d.data.doState = { requested: 0 };
    }
    return true;
  }

  // Values the user changed in dialog d, outside a DO: a CHANGED update.
  changed(obj) {
    const d = this.dialogs.get(obj.dialogId) ?? obj;
    if (this.pendingDo?.dialogId === d.id) return; // goes with the DO answer
    const objects = this.#responses(d, {});
    if (!objects.length) return;
    if (this.#answer(encode.updates([{ dialogId: d.id, tag: Update.CHANGED, objects }])))
      this.#responded(d);
  }

  #responses(d, { keyEvent, mouse, event, rule }) {
    const out = [];
    const all = [d, ...d.byCssid.values()];
    for (const obj of all) {
      const extra = obj === d ? {
        keyEvent, mouse, focus: d.focusCssid !== d.serverFocus ? d.focusCssid : undefined,
      } : {};
      const items = obj.impl.response?.(this, obj, extra) ?? [];
      if (obj === event && rule) items.push([RESPONSE_RULE, (w) => w.putSigned(rule)]);
      if (items.length) out.push({ cssid: obj.cssid, items });
    }
    // The ending object comes first.
    out.sort((a, b) => (b.cssid === event?.cssid) - (a.cssid === event?.cssid));
    return out;
  }

  #responded(d) {
    for (const obj of [d, ...d.byCssid.values()]) obj.impl.responded?.(obj);
  }

  #onKey(ev) {
    if (ev.defaultPrevented || this.popup) return;
    const fkey = /^F([1-9]|1[0-2])$/.exec(ev.key);
    if (!fkey && ev.key !== 'Enter') return;
    const dialogEl = ev.target.closest?.('[data-vx-dialog]')
      ?? this.dialogs.get(this.order[this.order.length - 1])?.el;
    if (!dialogEl || (ev.target !== this.doc.body && !dialogEl.contains(ev.target))) return;
    const d = this.dialogs.get(Number(dialogEl.dataset.vxDialog));
    if (!d) return;
    const mods = modBits(ev);
    if (fkey) {
      const n = Number(fkey[1]);
      const rule = d.data.fkeys[n - 1] ?? 0;
      if (n === 1 && rule === -1) {
        const help = this.#focusObject(d).common.help || d.common.help;
        if (help) {
          ev.preventDefault();
          showBox(this.doc, { title: Text.help, text: help, buttons: [Text.ok], kind: 1, defaultButton: 1, escapeButton: 1 });
        }
        return;
      }
      if (rule > 0 && this.endByRule(d, rule, { key: KEY_F1 + n - 1, mods })) ev.preventDefault();
      return;
    }
    if (ev.isComposing) return;
    const t = ev.target;
    const obj = this.#focusObject(d);
    // A control of the dialog says whether it uses Enter itself (a push
    // button without a rule does nothing when pressed: Enter goes on to
    // the dialog).
    const own = obj !== d && obj.el.contains(t) ? obj.impl.usesEnter?.(obj) : undefined;
    if (own === true) return;
    if (own === undefined && t.closest?.('button, a[href], textarea, summary, [contenteditable=""], [contenteditable="true"]')) return;
    if (obj !== d && obj.common.tabOnEnter) {
      ev.preventDefault();
      this.focusNext(t, ev.shiftKey);
      return;
    }
    if (d.data.cr > 0 && this.endByRule(d, d.data.cr, { key: KEY_ENTER, mods })) ev.preventDefault();
  }

  // Moves the focus to the next (or previous) control of the dialog that
  // Tab would reach: enabled, shown, a tab stop; of a radio group only the
  // checked button (or the first, when none is checked).
  focusNext(from, back = false) {
    const dialogEl = from.closest?.('[data-vx-dialog]');
    const d = dialogEl && this.dialogs.get(Number(dialogEl.dataset.vxDialog));
    if (!d) return;
    const all = [...d.content.querySelectorAll('input, select, textarea, button, a[href], [tabindex]')]
      .filter((e) => !e.disabled && e.tabIndex >= 0 && !e.closest('[hidden]') && !e.closest('[inert]'));
    const list = all.filter((e) => {
      if (e === from || e.type !== 'radio' || !e.name) return true;
      const group = all.filter((x) => x.type === 'radio' && x.name === e.name);
      const checked = group.find((x) => x.checked);
      return checked ? checked === e : group[0] === e;
    });
    if (!list.length) return;
    const i = list.indexOf(from);
    const next = list[(i + (back ? -1 : 1) + list.length) % list.length];
    next.focus();
  }
}

