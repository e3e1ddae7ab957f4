// The call prompt's root; its window stays hidden until the prompt is built.
export function CallPrompt() {
  return <div className="h-full" />;
}
