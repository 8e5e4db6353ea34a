// The registry of the UI classes the browser renders. Each UI class (Dialog,
// ListBox, ...) is a module of its own that registers itself here under its
// class name when it is loaded. START announces the registered names in
// registration order: the j-th name (from 0) is browser class number j + 1,
// and object data from the server refers to classes by that number.

export class ClassRegistry {
  #byName = new Map(); // lower-case name -> entry
  #list = [];

  // Registers the implementation of a UI class; names compare without
  // regard to ASCII case, as the server matches them. Returns the number.
  register(name, impl) {
    if (typeof name !== 'string' || name === '' || !/^[\x21-\x7e]+$/.test(name))
      throw new RangeError(`not a UI class name: ${JSON.stringify(name)}`);
    const key = name.toLowerCase();
    if (this.#byName.has(key)) throw new Error(`UI class ${name} is registered already`);
    const entry = { name, impl, number: this.#list.length + 1 };
    this.#byName.set(key, entry);
    this.#list.push(entry);
    return entry.number;
  }

  // The names to send in START, in number order.
  names() {
    return this.#list.map((e) => e.name);
  }

  byNumber(number) {
    return this.#list[number - 1]?.impl;
  }

  byName(name) {
    return this.#byName.get(String(name).toLowerCase())?.impl;
  }

  get size() {
    return this.#list.length;
  }
}

// The page's registry; the UI class modules register into this one.
export const uiClasses = new ClassRegistry();

export function registerClass(name, impl) {
  return uiClasses.register(name, impl);
}
