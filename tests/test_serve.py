"""Talking to a quantized model: `python -m tesk generate` and the
OpenAI-compatible server of `python -m tesk serve`, against the greedy tokens
of transformers' model.generate on the same checkpoint."""
import collections
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import types
import urllib.error
import urllib.request

import pytest
import torch

from test_model import SENTENCES

pytestmark = pytest.mark.heavy  # a whole model, and a server in processes of its own

transformers = pytest.importorskip("transformers")

PROMPTS = ["The ferry leaves", "Heavy snow closed the", "She planted", "A quantized layer stores each"]
NEW_TOKENS = 12
CHAT_TEMPLATE = ("{% for m in messages %}<s>{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
                 "{% if add_generation_prompt %}<s>assistant:{% endif %}")


def _tokenizer():
    """A small BPE tokenizer of whole pieces (no byte fragments), so that any
    token sequence decodes to the same text at once or token by token."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE(unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.Metaspace()
    tok.decoder = decoders.Metaspace()
    tok.train_from_iterator(SENTENCES, trainers.BpeTrainer(vocab_size=160, special_tokens=["<unk>", "<s>", "</s>"]))
    fast = transformers.PreTrainedTokenizerFast(tokenizer_object=tok, bos_token="<s>", eos_token="</s>",
                                                unk_token="<unk>", pad_token="<unk>")
    fast.chat_template = CHAT_TEMPLATE
    return fast


@pytest.fixture(scope="module")
def llama(tmp_path_factory):
    """A random two-layer Llama quantized at 4 bits by the command line (which
    copies its tokenizer), and the greedy answers of model.generate for each
    prompt, as it is and as a chat message."""
    from tesk.__main__ import main
    tmp = tmp_path_factory.mktemp("llama")
    tokenizer = _tokenizer()
    torch.manual_seed(0)
    config = transformers.LlamaConfig(
        vocab_size=len(tokenizer), hidden_size=128, intermediate_size=256, num_hidden_layers=2,
        num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=512, bos_token_id=1,
        eos_token_id=2, pad_token_id=0, initializer_range=0.2)  # wide logits: no near ties between tokens
    transformers.LlamaForCausalLM(config).save_pretrained(tmp / "float")
    tokenizer.save_pretrained(tmp / "float")
    main(["quantize", str(tmp / "float"), str(tmp / "q4"), "--bits", "4"])
    model = transformers.AutoModelForCausalLM.from_pretrained(tmp / "q4").eval()
    assert type(model.model.layers[0].mlp.down_proj).__name__ == "TrellisLinear"
    tokenizer = transformers.AutoTokenizer.from_pretrained(tmp / "q4")
    answers = {}
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    for chat in (False, True):
        for prompt in PROMPTS:
            if chat:
                inputs = tokenizer.apply_chat_template([{"role": "user", "content": prompt}],
                                                       add_generation_prompt=True, return_tensors="pt",
                                                       return_dict=True)
            else:
                inputs = tokenizer(prompt, return_tensors="pt")
            with torch.inference_mode():
                out = model.generate(**inputs, max_new_tokens=NEW_TOKENS, do_sample=False)
            new = out[0, inputs["input_ids"].shape[-1]:].tolist()
            answers[chat, prompt] = types.SimpleNamespace(
                tokens=new, text=tokenizer.decode(new, skip_special_tokens=True),
                prompt_tokens=inputs["input_ids"].shape[-1])
    torch.set_num_threads(threads)
    # The references must tell requests apart (an answer may end early, with the end token).
    assert len({a.text for a in answers.values()}) == len(answers)
    return types.SimpleNamespace(dir=str(tmp / "q4"), answers=answers)


@pytest.mark.parametrize("chat", [False, True], ids=["prompt", "chat"])
def test_generate_streams_the_greedy_answer_and_its_speed(llama, chat, capsys):
    from tesk.__main__ import main
    prompt = PROMPTS[1]
    args = ["generate", llama.dir, prompt, "--max-new-tokens", str(NEW_TOKENS), "--threads", "2"]
    main(args + ["--chat"] if chat else args)
    expected = llama.answers[chat, prompt]
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == expected.text
    assert re.fullmatch(rf"prompt: {expected.prompt_tokens} tokens in [0-9.]+ ms, [0-9.]+ tokens/s", lines[1]), lines
    assert re.fullmatch(rf"generation: {len(expected.tokens) - 1} tokens in [0-9.]+ ms, [0-9.]+ tokens/s "
                        r"\(after the first token; 2 threads\)", lines[2]), lines
    assert lines[3:] == [""]


@pytest.mark.parametrize("args, message", [
    (["--max-new-tokens", "0"], "argument --max-new-tokens: must be a positive integer, got '0'"),
    (["--threads", "two"], "argument --threads: must be a positive integer, got 'two'"),
])
def test_generate_arguments_refused(llama, args, message, capsys):
    from tesk.__main__ import main
    with pytest.raises(SystemExit):
        main(["generate", llama.dir, "Hi"] + args)
    assert capsys.readouterr().err.splitlines()[-1].endswith(f"error: {message}")


def test_serve_without_its_extra_says_what_to_install(llama, monkeypatch):
    from tesk.__main__ import main
    monkeypatch.setattr(transformers.utils.import_utils, "is_serve_available", lambda: False)
    with pytest.raises(SystemExit) as e:
        main(["serve", llama.dir])
    assert e.value.code == ("python -m tesk: error: serving needs FastAPI, uvicorn and the openai package: "
                            "pip install 'tesk[serve]'")


def test_continuous_batching_decodes_the_requests_together(llama):
    """What the server runs: the requests in progress go through each
    quantized layer as rows of one call, and each still gets its own greedy
    answer."""
    torch.set_num_threads(2)
    model = transformers.AutoModelForCausalLM.from_pretrained(llama.dir).eval()
    tokenizer = transformers.AutoTokenizer.from_pretrained(llama.dir)
    rows = collections.Counter()
    model.model.layers[1].mlp.down_proj.register_forward_hook(
        lambda module, args, out: rows.update([args[0].reshape(-1, module.in_features).shape[0]]))
    prompts = [tokenizer(p)["input_ids"] for p in PROMPTS]
    config = transformers.GenerationConfig(max_new_tokens=NEW_TOKENS, do_sample=False, eos_token_id=2,
                                           pad_token_id=0)
    outputs = model.generate_batch(prompts, generation_config=config,
                                   continuous_batching_config=transformers.ContinuousBatchingConfig(num_blocks=8))
    answers = {tuple(o.prompt_ids): list(o.generated_tokens) for o in outputs.values()}
    assert [answers[tuple(p)] for p in prompts] == [llama.answers[False, p].tokens for p in PROMPTS]
    shortest = min(len(llama.answers[False, p].tokens) for p in PROMPTS)
    assert rows[len(PROMPTS)] >= shortest - 1, rows  # every decode step until the first answer ends


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


class Server:
    """`python -m tesk serve` on a free port of 127.0.0.1, in a process of its own."""

    def __init__(self, directory, log):
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log_path = log.name
        env = dict(os.environ, HF_HUB_OFFLINE="1", PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tesk", "serve", directory, "--port", str(self.port), "--threads", "2"],
            stdout=log, stderr=subprocess.STDOUT, env=env)
        for _ in range(600):  # loading takes a few seconds; bounded at about a minute
            if self.process.poll() is not None:
                raise RuntimeError(f"the server exited with {self.process.returncode}:\n{self.output()}")
            try:
                with urllib.request.urlopen(self.url + "/health", timeout=5) as r:
                    if json.load(r) == {"status": "ok"}:
                        return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"the server did not answer:\n{self.output()}")

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def post(self, path, data):
        """(status, JSON body) of a POST of raw bytes."""
        request = urllib.request.Request(self.url + path, data=data, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def stop(self, how=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            return self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


@pytest.fixture(scope="module")
def server(llama, tmp_path_factory):
    with open(tmp_path_factory.mktemp("server") / "log", "w") as log:
        s = Server(llama.dir, log)
        yield s
        for pid in _children(s.process.pid) if s.process.poll() is None else []:
            os.kill(pid, signal.SIGKILL)
        s.stop(signal.SIGKILL)


@pytest.fixture(scope="module")
def client(server):
    openai = pytest.importorskip("openai")
    return openai.OpenAI(base_url=server.url + "/v1", api_key="unused", max_retries=0, timeout=120)


def _chat(client, model, prompt, stream):
    kwargs = dict(model=model, messages=[{"role": "user", "content": prompt}], max_tokens=NEW_TOKENS,
                  temperature=0)
    if not stream:
        answer = client.chat.completions.create(**kwargs)
        return answer.choices[0].message.content, answer.usage
    chunks = client.chat.completions.create(stream=True, stream_options={"include_usage": True}, **kwargs)
    text, usage = "", None
    for chunk in chunks:
        text += "".join(c.delta.content or "" for c in chunk.choices)
        usage = chunk.usage or usage
    return text, usage


def test_models_lists_the_checkpoint(client, llama):
    assert [m.id for m in client.models.list()] == [llama.dir]


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_chat_gives_the_greedy_answer(client, llama, stream):
    prompt = PROMPTS[0]
    text, usage = _chat(client, llama.dir, prompt, stream)
    expected = llama.answers[True, prompt]
    assert text == expected.text
    assert (usage.prompt_tokens, usage.completion_tokens) == (expected.prompt_tokens, len(expected.tokens))


@pytest.mark.filterwarnings("ignore:deprecated:DeprecationWarning")  # the client's word on the legacy endpoint
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_completion_gives_the_greedy_answer(client, llama, stream):
    prompt = PROMPTS[2]
    answer = client.completions.create(model=llama.dir, prompt=prompt, max_tokens=NEW_TOKENS, temperature=0,
                                       stream=stream)
    text = "".join(c.choices[0].text for c in answer) if stream else answer.choices[0].text
    assert text == llama.answers[False, prompt].text


def test_concurrent_clients_each_get_their_answer(client, llama):
    """Four clients at once, half of them streaming: the requests decode in one
    batch, and a row mixed up with another's would change its answer."""
    with concurrent.futures.ThreadPoolExecutor(len(PROMPTS)) as pool:
        answers = list(pool.map(lambda i: _chat(client, llama.dir, PROMPTS[i], i % 2)[0], range(len(PROMPTS))))
    assert answers == [llama.answers[True, p].text for p in PROMPTS]


def test_bad_requests_get_the_api_error_and_serving_goes_on(server, client, llama):
    openai = pytest.importorskip("openai")
    with pytest.raises(openai.BadRequestError) as e:
        client.chat.completions.create(model="no-such-model", messages=[{"role": "user", "content": "Hi"}])
    assert e.value.status_code == 400
    assert e.value.body == {"detail": f"Server is pinned to '{llama.dir}'; requested 'no-such-model'."}

    status, body = server.post("/v1/chat/completions", b'{"model": "x", "messages": [')
    assert status == 422 and body["detail"][0]["type"] == "json_invalid", body
    status, body = server.post("/v1/chat/completions",
                               json.dumps({"model": llama.dir, "mesages": []}).encode())
    assert (status, body) == (422, {"detail": "Unexpected fields in the request: {'mesages'}"})

    text, _ = _chat(client, llama.dir, PROMPTS[3], stream=True)
    assert text == llama.answers[True, PROMPTS[3]].text


@pytest.mark.parametrize("how, code", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["ctrl-c", "sigterm"])
def test_server_stops_cleanly(llama, tmp_path, how, code):
    """A server of its own, stopped: it shuts down, and the model's process goes with it."""
    with open(tmp_path / "log", "w") as log:
        server = Server(llama.dir, log)
        children = _children(server.process.pid)
        assert children, "the model runs in a process of its own"
        assert server.stop(how) == code, server.output()
    for _ in range(100):
        if not any(_alive(pid) for pid in children):
            break
        time.sleep(0.1)
    assert not any(_alive(pid) for pid in children)
    output = server.output()
    assert "Application shutdown complete." in output and "Traceback" not in output, output
