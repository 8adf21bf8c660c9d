"""The fenced code blocks of the docs, and the C examples among them written out for the build.

    python3 doc_blocks.py OUTPUT_DIR FILE.md...

writes every ```c block of each file to OUTPUT_DIR/<file>_<n>.c (n counting the C blocks of that
file from 1; a file is rewritten only when its text changed) and prints, separated by
semicolons for CMake, <file>_<n>:program for blocks with a main function and
<file>_<n>:fragment for the others.
"""
import os
import re
import sys


class Block:
    def __init__(self, info, lines, line_number):
        self.info = info  # the word after the opening fence: c, console, text, ...
        self.lines = lines
        self.line_number = line_number  # of the opening fence, counted from 1

    @property
    def text(self):
        return "".join(line + "\n" for line in self.lines)


def fenced_blocks(path):
    blocks, current = [], None
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.rstrip("\n")
            if current is None and line.startswith("```"):
                current = Block(line[3:].strip(), [], number)
            elif current is not None and line.startswith("```"):
                blocks.append(current)
                current = None
            elif current is not None:
                current.lines.append(line)
    if current is not None:
        raise ValueError(f"{path}:{current.line_number}: a code block that is not closed")
    return blocks


def example_name(path, index):
    return f"{os.path.splitext(os.path.basename(path))[0]}_{index}"


def c_examples(path):
    """(name, block, is_program) for each C block of the file."""
    out = []
    for block in fenced_blocks(path):
        if block.info == "c":
            name = example_name(path, len(out) + 1)
            out.append((name, block, re.search(r"\bint main\(", block.text) is not None))
    return out


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as file:
            if file.read() == text:
                return
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def main(output_dir, paths):
    os.makedirs(output_dir, exist_ok=True)
    listed = []
    for path in paths:
        for name, block, is_program in c_examples(path):
            source = f"/* {os.path.basename(path)}, line {block.line_number} */\n" + block.text
            write_if_changed(os.path.join(output_dir, name + ".c"), source)
            listed.append(f"{name}:{'program' if is_program else 'fragment'}")
    print(";".join(listed), end="")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
