"""Vector stores for LLM frameworks, backed by a tavrin database.

- ``tavrin.integrations.langchain``: ``TavrinVectorStore``, a LangChain ``VectorStore``
  (``pip install "tavrin[langchain]"``).
- ``tavrin.integrations.llama_index``: ``TavrinVectorStore``, a LlamaIndex
  ``BasePydanticVectorStore`` (``pip install "tavrin[llamaindex]"``).

Each submodule imports its framework; importing ``tavrin`` or this package imports neither.
"""
