// Runs one piece of native work for a screen and keeps its state: loading, answer or error text.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../native";

export type AsyncState<T> =
  | { status: "loading"; value?: T; error?: undefined; at?: number }
  | { status: "ok"; value: T; error?: undefined; at: number }
  | { status: "error"; value?: undefined; error: string; at: number };

export function useAsync<T>(run: () => Promise<T>, deps: unknown[] = []): AsyncState<T> & { reload: () => void } {
  const [state, setState] = useState<AsyncState<T>>({ status: "loading" });
  const generation = useRef(0);
  const runRef = useRef(run);
  runRef.current = run;

  const reload = useCallback(() => {
    const mine = ++generation.current;
    // Keep the last answer on screen while the new one is read.
    setState((prev) => ({ status: "loading", value: prev.value, at: prev.at }));
    runRef.current().then(
      (value) => {
        if (mine === generation.current) setState({ status: "ok", value, at: Date.now() });
      },
      (err: unknown) => {
        if (mine === generation.current) setState({ status: "error", error: errorText(err), at: Date.now() });
      },
    );
  }, []);

  useEffect(() => {
    reload();
    return () => {
      generation.current++;
    };
  }, deps);

  return { ...state, reload };
}
