"""Talking to a quantized model: what `python -m tesk generate` and
`python -m tesk serve` run.

Both load a tesk checkpoint with transformers' `from_pretrained` (importing
tesk registers its quantizer). `serve` is transformers' own OpenAI-compatible
server (`transformers serve`, from its `serving` extra) pinned to the
checkpoint, with continuous batching: the requests in progress decode
together, one row each, so that a step reads the packed weights once for up
to eight requests (the small-batch products) instead of once per request.
"""
import math
import time

import torch
from transformers import TextStreamer
from transformers.cli.serving.model_manager import ModelLoader

import tesk  # noqa: F401  (the quantizer that the checkpoint's config names)

# The batching manager's KV cache is made of pages of this many tokens (its
# default); unless its size is given, it would take 60 % of the free memory.
CACHE_PAGE_TOKENS = 256


def load(directory, threads=None):
    """(model, tokenizer) of a checkpoint directory, on the CPU."""
    from transformers import AutoModelForCausalLM, AutoTokenizer

    if threads:
        torch.set_num_threads(threads)
    tokenizer = AutoTokenizer.from_pretrained(directory)
    model = AutoModelForCausalLM.from_pretrained(directory).eval()
    return model, tokenizer


def prompt_inputs(tokenizer, prompt, chat=False):
    """The model's inputs for `prompt`: as it is, or as a user's message in the model's chat template."""
    if chat:
        return tokenizer.apply_chat_template([{"role": "user", "content": prompt}], add_generation_prompt=True,
                                             return_tensors="pt", return_dict=True)
    return tokenizer(prompt, return_tensors="pt")


class TimedStreamer(TextStreamer):
    """transformers' TextStreamer (prints the answer as it comes), noting when
    generate hands it the prompt and each new token."""

    def __init__(self, tokenizer):
        super().__init__(tokenizer, skip_prompt=True, skip_special_tokens=True)
        self.prompt_tokens = 0
        self.times = []

    def put(self, value):
        if not self.times:
            self.prompt_tokens = value.shape[-1]
        self.times.append(time.perf_counter())
        super().put(value)

    def report(self):
        """The prompt and generation speeds: the prompt's pass ends with the
        first new token, each later token is one decode step."""
        prompt_s = self.times[1] - self.times[0]
        steps, steps_s = len(self.times) - 2, self.times[-1] - self.times[1]
        return (f"prompt: {self.prompt_tokens} tokens in {1000 * prompt_s:.1f} ms, "
                f"{_rate(self.prompt_tokens, prompt_s)}\n"
                f"generation: {steps} tokens in {1000 * steps_s:.1f} ms, {_rate(steps, steps_s)} "
                f"(after the first token; {torch.get_num_threads()} threads)")


def _rate(tokens, seconds):
    return f"{tokens / seconds:.1f} tokens/s" if tokens and seconds > 0 else "- tokens/s"


def generate(directory, prompt, max_new_tokens=64, threads=None, chat=False):
    """Print the greedy answer to `prompt` as it is generated, then the prompt
    and generation speeds. Returns the new token ids."""
    model, tokenizer = load(directory, threads)
    inputs = prompt_inputs(tokenizer, prompt, chat)
    streamer = TimedStreamer(tokenizer)
    with torch.inference_mode():
        sequences = model.generate(**inputs, max_new_tokens=max_new_tokens, do_sample=False, streamer=streamer)
    print(streamer.report())
    return sequences[0, inputs["input_ids"].shape[-1]:].tolist()


class Loader(ModelLoader):
    """transformers' model loader, as the server's model process runs it: the
    process imports this class, and so tesk, when it unpickles its loader,
    and sets torch's threads before it loads."""

    def __init__(self, threads=None, **kwargs):
        super().__init__(**kwargs)
        self.threads = threads

    def load_model_and_processor(self, model_id, on_progress=None):
        if self.threads:
            torch.set_num_threads(self.threads)
        return super().load_model_and_processor(model_id, on_progress)


def serve(directory, host="127.0.0.1", port=8000, threads=None, cache_tokens=8192):
    """Serve the checkpoint `directory` (the only model, named as given) until
    the process is stopped (Ctrl+C or SIGTERM). `cache_tokens`: the KV cache,
    shared by the requests in progress, prompts and answers."""
    from transformers.cli.serve import Serve
    from transformers.utils.import_utils import is_serve_available

    if not is_serve_available():
        raise ImportError("serving needs FastAPI, uvicorn and the openai package: pip install 'tesk[serve]'")

    class TeskServe(Serve):
        def run(self, socket=None, engine_connection=None):
            # Serve builds a loader of its own options, then runs: the model's process gets this one.
            self.loader = Loader(threads=threads, device="cpu", continuous_batching=True)
            super().run(socket, engine_connection)

    TeskServe(force_model=directory, continuous_batching=True, device="cpu", host=host, port=port,
              cb_num_blocks=math.ceil(cache_tokens / CACHE_PAGE_TOKENS))
