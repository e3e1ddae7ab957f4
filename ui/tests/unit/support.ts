// Stand-ins for the browser globals the page modules touch.
import { vi } from "vitest";

export class MemoryStorage {
  private items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  clear(): void {
    this.items.clear();
  }
}

/** A bridge whose commands answer from `answers` (a function of the arguments, or a value). */
export function stubBridge(answers: Record<string, unknown>, label = "main") {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const bridge = {
    label,
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      calls.push({ name, args });
      if (!(name in answers)) throw `Command ${name} not found`;
      const answer = answers[name];
      return typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    },
    listen: () => () => {},
  };
  vi.stubGlobal("window", { __SORVALEN__: bridge, addEventListener: () => {} });
  return calls;
}
