"""Generation speed of a real language model, quantized at 4 bits, against fp32:
one stream with model.generate on one thread and on all threads, then
`python -m tesk serve` answering one client and eight at once.

The model is SmolLM2-135M-Instruct from the Hugging Face hub (by name, into
the hub's own cache); its 4-bit quantization is written once under
bench/.cache/.

    python bench/serve.py [--rounds 5] [--new-tokens 64] [--threads T]

Clocks: one thread, the calling thread's CPU time (time.thread_time, which
the machine's other work does not inflate); several threads, wall time; the
server, wall time and the CPU time of its processes. Rounds alternate fp32 and 4 bits, and one stream with eight; each
figure is the median of the rounds, with its interquartile range.
"""
import argparse
import concurrent.futures
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache", "smollm2-135m")
MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
PROMPTS = [
    "Write a long story about a lighthouse keeper and a storm.",
    "Explain how a steam engine works, step by step.",
    "Describe a walk through a busy market in the morning.",
    "Tell me about the history of maps and map makers.",
    "Write a letter to a friend about a trip to the mountains.",
    "Explain why the sky is blue to a ten year old.",
    "Describe how bread is made, from the field to the table.",
    "Write a story about a robot who learns to paint.",
]


def fp32_directory():
    """The model's files from the hub (downloaded on the first run), or None
    with the reason printed when the hub cannot be reached."""
    from huggingface_hub import snapshot_download
    try:
        return snapshot_download(MODEL)
    except Exception as e:  # noqa: BLE001 (any failure to fetch: no network, no such model)
        print(f"bench/serve.py: {MODEL} could not be fetched ({type(e).__name__}: {e}): nothing measured")
        return None


def quantized(fp32):
    """The 4-bit directory, made on the first run."""
    q4 = os.path.join(CACHE, "q4")
    if not os.path.isfile(os.path.join(q4, "tesk.json")):
        subprocess.run([sys.executable, "-m", "tesk", "quantize", fp32, q4, "--bits", "4"], check=True)
    return q4


class StepTimes:
    """A streamer for model.generate that notes both clocks at every step."""

    def __init__(self):
        self.wall, self.cpu = [], []

    def put(self, value):
        self.wall.append(time.perf_counter())
        self.cpu.append(time.thread_time())

    def end(self):
        pass

    def tokens_per_second(self, clock):
        """Decode steps after the first new token (the prompt pass's) per second."""
        times = self.cpu if clock == "cpu" else self.wall
        return (len(times) - 2) / (times[-1] - times[1])


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[1], q[2] - q[0]


def cell(values):
    med, iqr = quartiles(values)
    return f"{med:.1f} ±{100 * iqr / med:.0f}%"


def one_stream(fp32, q4, rounds, new_tokens, threads):
    import tesk  # noqa: F401
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(q4)
    models = {name: AutoModelForCausalLM.from_pretrained(d).eval()
              for name, d in (("fp32", fp32), ("tesk 4 bits", q4))}
    inputs = tokenizer.apply_chat_template([{"role": "user", "content": PROMPTS[0]}], add_generation_prompt=True,
                                           return_tensors="pt", return_dict=True)
    print(f"\nOne stream, model.generate, {new_tokens} new tokens (tokens/s after the first, median ±IQR):")
    print("| threads | clock | fp32 | tesk 4 bits | 4 bits / fp32 |")
    print("|---|---|---|---|---|", flush=True)
    for t in threads:
        torch.set_num_threads(t)
        clock = "cpu" if t == 1 else "wall"
        rates = {name: [] for name in models}
        for r in range(rounds + 1):  # the first round warms up
            for name, model in models.items():
                steps = StepTimes()
                with torch.inference_mode():
                    model.generate(**inputs, max_new_tokens=new_tokens, min_new_tokens=new_tokens,
                                   do_sample=False, streamer=steps)
                if r:
                    rates[name].append(steps.tokens_per_second(clock))
        ratio = statistics.median(rates["tesk 4 bits"]) / statistics.median(rates["fp32"])
        print(f"| {t} | {clock} | {cell(rates['fp32'])} | {cell(rates['tesk 4 bits'])} | {ratio:.2f} |", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system CPU time of a process and its children so far (its threads included)."""
    pids = [pid]
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        pids += [int(p) for p in f.read().split()]
    ticks = 0
    for p in pids:
        with open(f"/proc/{p}/stat") as f:
            fields = f.read().rsplit(") ", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=600) as r:
        return json.load(r)


def streams(q4, rounds, new_tokens, server_threads):
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    command = [sys.executable, "-m", "tesk", "serve", q4, "--port", str(port), "--threads", str(server_threads)]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1200):
            if server.poll() is not None:
                raise RuntimeError(f"the server exited with {server.returncode}")
            try:
                with urllib.request.urlopen(url + "/health", timeout=5):
                    break
            except OSError:
                time.sleep(0.1)

        def ask(prompt):
            answer = post(url + "/v1/chat/completions", {
                "model": q4, "messages": [{"role": "user", "content": prompt}], "max_tokens": new_tokens,
                "temperature": 0})
            return answer["usage"]["completion_tokens"]

        def total_rate(n):
            with concurrent.futures.ThreadPoolExecutor(n) as pool:
                start, cpu = time.perf_counter(), cpu_seconds(server.pid)
                tokens = sum(pool.map(ask, PROMPTS[:n]))
                return tokens / (time.perf_counter() - start), tokens / (cpu_seconds(server.pid) - cpu), tokens

        rates, cpu_rates, counts = ({1: [], 8: []} for _ in range(3))
        for r in range(rounds + 1):
            for n in rates:
                rate, cpu_rate, tokens = total_rate(n)
                if r:
                    rates[n].append(rate)
                    cpu_rates[n].append(cpu_rate)
                    counts[n].append(tokens)
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=120)
    print(f"\npython -m tesk serve (4 bits, continuous batching, {server_threads} threads), chat completions of at "
          f"most {new_tokens} tokens: all answers' tokens per second of wall time (from the requests to the last "
          "answer) and per CPU second of the server's processes:")
    print("| clients | answer tokens | tokens/s | vs one client | tokens per CPU s | vs one client |")
    print("|---|---|---|---|---|---|")
    for n in rates:
        wall = statistics.median(rates[n]) / statistics.median(rates[1])
        cpu = statistics.median(cpu_rates[n]) / statistics.median(cpu_rates[1])
        print(f"| {n} | {statistics.median(counts[n]):.0f} | {cell(rates[n])} | {wall:.2f} | "
              f"{cell(cpu_rates[n])} | {cpu:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--new-tokens", type=int, default=64)
    parser.add_argument("--threads", type=int, default=torch.get_num_threads(),
                        help="the 'all threads' case, and the server's threads")
    args = parser.parse_args()
    fp32 = fp32_directory()
    if fp32 is None:
        return
    q4 = quantized(fp32)
    one_stream(fp32, q4, args.rounds, args.new_tokens, sorted({1, args.threads}))
    streams(q4, args.rounds, args.new_tokens, args.threads)


if __name__ == "__main__":
    main()
