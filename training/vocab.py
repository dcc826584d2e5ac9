"""The reader's characters and CTC classes, shared by the networks and the pretrained reader."""
from plategen import vocab_chars

CHARS = vocab_chars()
NUM_CLASSES = 1 + len(CHARS)  # CTC classes: 0 blank, then the characters
