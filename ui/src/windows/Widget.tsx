// The recording pill's root; its window stays hidden until the pill is built.
export function Widget() {
  return <div className="widget-wrap" />;
}
