// An anchor that changes the route without reloading the page; modified clicks behave as usual.
import type { ComponentChildren } from "preact";
import { useApp } from "./context";

export function Link(props: { href: string; class?: string; title?: string; children: ComponentChildren; current?: boolean }) {
  const { router } = useApp();
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    router.navigate(props.href);
  };
  return (
    <a href={props.href} class={props.class} title={props.title} onClick={onClick} aria-current={props.current ? "page" : undefined}>
      {props.children}
    </a>
  );
}
